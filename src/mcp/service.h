// Service: the MCP server's core. It keeps the on/off switch (data/mcp/settings.json),
// the digest of the bearer token clients must present (the token itself stays sealed in
// the secret store under "mcp.token"), the runtime file through which the stdio bridge
// finds this process (data/mcp/runtime.json), the clients seen since start and the
// sessions handed out by `initialize`, and the list of MCP proposals still waiting for a
// person with the change signals of that list.
//
// One service exists per process, made once at start-up after the operation registry.
// Any thread may call any method: one lock guards every changing field, and no file or
// secret-store work happens under it except while the switch or the token changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/pending.h"
#include "ops/level.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::ops {
class Registry;
struct Op;
struct Caller;
struct Proposal;
struct RawValue;
struct Resolution;
}  // namespace th::ops
namespace th::assistant {
struct Redactor;
}
namespace th::ai {
class KeyStore;
}

namespace th::mcp {

inline constexpr char kTokenName[] = "mcp.token";
inline constexpr size_t kMaxClients = 8;
inline constexpr size_t kMaxSessions = 64;
// A session idle longer than this is dropped when the next one is made.
inline constexpr std::chrono::hours kSessionIdle{24};

// What `auth` decides about a request's Authorization header.
enum class Verdict : int {
  kAccepted = 0,
  kNoBearer = 1,  // no bearer token in the header
  kWrongToken = 2,
  kNoToken = 3,  // no usable token on this side (none made, or unreadable)
};

// A tool call's outcome: a result object, or a JSON-RPC error (code, message).
struct ToolAnswer {
  OrderedJson result;
  std::optional<std::pair<int, std::string>> err;
};

// How many MCP proposals may wait at once before a write tool is refused.
inline constexpr int kMaxWaiting = 10;

// The status of the MCP interface as the MCP page shows it.
struct View {
  bool enabled = false;
  bool local = false;
  std::string url;
  int port = 0;
  bool portChanged = false;  // left out when false
  bool tokenSet = false;
  bool tokenBroken = false;     // left out when false
  std::vector<Client> clients;  // newest first
  int pending = 0;
  int tools = 0;
  std::vector<std::string> versions;
};
void to_json(OrderedJson& j, const View& v);

// The MCP data folder: <root>/data/mcp.
std::filesystem::path DataDir(const std::filesystem::path& root);

// Nothing when process `pid` runs an executable that lies in `dir`; else why not. A
// zombie counts as exited. The stdio bridge's default liveness test.
th::Status processAlive(int pid, const std::filesystem::path& dir);

struct Options {
  ops::Registry* reg = nullptr;        // lives as long as the process; may be null
  std::filesystem::path dir;           // DataDir of the data root
  std::shared_ptr<ai::KeyStore> keys;  // may be empty: no token can be kept
  // Masks what is sent to clients (none: an empty redactor, which masks less).
  std::shared_ptr<const assistant::Redactor> redact;
  std::string version;                 // reported to clients and in the runtime file
  std::string exe;                     // the running executable ("" when unknown)
  const util::Clock* clock = nullptr;  // none: the wall clock
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  explicit Service(Options o);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const util::Clock& clock() const { return *clock_; }
  const std::string& version() const { return version_; }
  const std::string& exe() const { return exe_; }
  ops::Registry* registry() const { return reg_; }

  // The stored token ("" when none); an error when it cannot be read or there is no store.
  Result<std::string> Token() const;
  // Makes a new token; clients that keep sending the old one are refused from now on.
  th::Status ResetToken();
  bool Enabled() const;
  // Switches the interface on (making a token when none is usable) or off (voiding the
  // waiting MCP proposals). Saved in settings.json.
  th::Status SetEnabled(bool on);
  // The port the HTTP server listens on and the one that was asked for. When the
  // interface is on, the token is read (or made, when none is usable) before the
  // runtime file through which the bridge finds this process is written.
  void Start(int port, int wanted);
  // Removes this process's runtime file; called once at shutdown.
  void Stop();
  std::string URL() const;
  View Status(bool local) const;

  // Used by the endpoint.
  Verdict auth(std::string_view authorization) const;
  void seen(const Identity& id, std::string_view transport, std::string_view protocol,
            bool tool_call);
  std::string newSession(const Identity& id, std::string_view protocol, std::string_view transport);
  std::optional<Session> session(std::string_view id);

  // Tools (tools.cpp): the list for a protocol version, and one call.
  OrderedJson toolDefs(std::string_view version) const;
  ToolAnswer callTool(std::stop_token stop, const Identity& id, std::string_view version,
                      const ops::RawValue& params);
  // Nothing, or the 403 that keeps an MCP proposal for people at this computer.
  th::Status CanDecide(const ops::Caller& by, const ops::Proposal& p) const;

  // Waiting MCP proposals and their change signals.
  // The configuration texts for the outside tools (carry the token in clear).
  Result<ConfigView> Config() const;

  std::vector<PendingItem> Pending() const;
  void voidPending(std::string_view reason);
  std::pair<std::shared_ptr<ChangeQueue>, std::function<void()>> Subscribe();
  void publish();

 private:
  th::Status newTokenLocked() const;
  void loadTokenLocked() const;
  // Reads the stored token the first time it is needed, making one when the interface
  // is on and none is stored: opening it starts the cipher library, which costs more
  // than the rest of the start-up, so the constructor leaves it until then.
  void ensureTokenLocked() const;
  th::Status saveLocked() const;
  void writeRuntime() const;
  void removeRuntime() const;
  std::string urlLocked() const;

  // Proposals (proposals.cpp). One MCP proposal as this server remembers it.
  struct record {
    std::string id, op, title, actor;
    ops::Level level = ops::Level::W;
    util::SysTime created, expires, done;
    std::string outcome;  // empty while waiting
    std::string text;     // what the outside AI gets for the outcome
    uint64_t seq = 0;     // 0: first seen at its resolution
  };
  std::vector<std::shared_ptr<const ops::Op>> toolOps(
      std::map<std::string, std::shared_ptr<const ops::Op>>* byName) const;
  std::string proposalText(const ops::Proposal& p) const;
  void track(const ops::Proposal& p);

 public:
  // The registry's resolution callback (New registers it).
  void onResolve(const ops::Resolution& r);

 private:
  std::pair<std::string, bool> statusTool(std::stop_token stop, const ops::RawValue& args);
  std::string listText() const;
  // A place among the waiting proposals for one write call, held until it has run.
  bool reserveSlot();
  void releaseSlot();

  ops::Registry* const reg_;
  const std::filesystem::path dir_;
  const std::shared_ptr<ai::KeyStore> keys_;
  const std::string version_;
  const std::string exe_;
  const util::Clock* const clock_;
  const std::shared_ptr<const assistant::Redactor> redact_;

  mutable std::mutex mu_;
  bool enabled_ = false;
  int port_ = 0;
  int wanted_ = 0;
  // The token's state, read by ensureTokenLocked.
  mutable bool tokenRead_ = false;
  mutable std::string sum_;  // SHA-256 of the token, raw bytes; empty when none
  mutable bool broken_ = false;
  std::vector<Client> clients_;
  uint64_t seq_ = 0;
  std::map<std::string, Session, std::less<>> sessions_;
  std::vector<std::shared_ptr<ChangeQueue>> subs_;
  std::map<std::string, record, std::less<>> props_;
  // Replaced each time an MCP proposal is resolved; waiters watch its generation.
  uint64_t resolvedGen_ = 0;
  size_t reserved_ = 0;  // write calls running between the limit check and their proposal
  std::condition_variable_any resolvedCv_;
};

// The service of a registry, made with `o` (a missing clock is the wall clock).
std::shared_ptr<Service> New(Options o);

}  // namespace th::mcp
