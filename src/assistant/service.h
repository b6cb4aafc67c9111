// Service: the in-app assistant's sessions and turns.
//
// The assistant keeps conversations ("sessions") between a person and the configured AI
// provider, one JSON file each under its folder. A turn runs on a thread of its own: it
// asks the model, runs read operations through the registry as the caller "assistant",
// files writes as proposals that a person decides on confirmation cards, and resumes by
// itself when the last card of a round is decided. Everything bound for the provider
// passes the Redactor. The page follows a session through its event hub.
//
// Only people use it (sources "ui", "api", "lan"); a LAN device only while the LAN
// switch of the AI settings is on, and it never sees sessions opened on this computer.
//
// Locks: the service lock guards the session map only and is never held together with a
// session lock; no lock is held while the provider is asked, an operation runs or the
// registry is called. Made once at start-up; lives as long as the process (turn threads
// keep it alive through shared ownership).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "assistant/redact.h"
#include "assistant/session.h"
#include "ops/level.h"
#include "ops/plan.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::ops {
class Registry;
}
namespace th::ai {
class Service;
}

namespace th::assistant {

inline constexpr size_t kMaxSessions = 20;
inline constexpr size_t kMaxMessage = 20000;
inline constexpr int kMaxRequests = 11;
inline constexpr int kMaxCalls = 8;
inline constexpr size_t kMaxResult = 16384;
inline constexpr int64_t kLongPrompt = 100000;
inline constexpr auto kPackTTL = std::chrono::minutes(30);
inline constexpr std::string_view kLead = "请帮我分析这台服务器的问题。";

struct Options {
  ops::Registry* reg = nullptr;         // required; outlives the service
  std::shared_ptr<ai::Service> ai;      // required
  std::filesystem::path dir;            // the session folder
  std::shared_ptr<const Redactor> redact;  // none: an empty one
  const util::Clock* clock = nullptr;   // none: the wall clock; must outlive the service
  // Test seam: runs on the turn thread after a call became a proposal and before its
  // card is recorded (a decision made here arrives "early").
  std::function<void(const std::string& proposal)> afterFile;
};

// The answer of Subscribe: the whole view, the subscriber's queue and its cancel.
struct Subscription {
  OrderedJson view;
  std::shared_ptr<EventQueue> queue;
  std::function<void()> cancel;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Loads every session file of the folder and registers the proposal callback.
  static std::shared_ptr<Service> New(Options o);
  ~Service();

  // ---- Sessions ----
  OrderedJson Status(const ops::Caller& caller);
  Result<OrderedJson> List(const ops::Caller& caller);
  Result<OrderedJson> Create(const ops::Caller& caller, std::string_view inst);
  Result<OrderedJson> Get(const ops::Caller& caller, std::string_view id);
  th::Status Delete(const ops::Caller& caller, std::string_view id);
  Result<int> Clear(const ops::Caller& caller);
  Result<std::string> Sent(const ops::Caller& caller, std::string_view id, std::string_view item,
                           std::string_view tool);
  Result<Subscription> Subscribe(const ops::Caller& caller, std::string_view id);
  // Whether this person may confirm or reject a card of an assistant session (403).
  th::Status CanDecide(const ops::Caller& caller, const ops::Proposal& p);

  // ---- Turns ----
  th::Status Send(const ops::Caller& caller, std::string_view id, std::string_view text, bool attach);
  th::Status Continue(const ops::Caller& caller, std::string_view id);
  th::Status Stop(const ops::Caller& caller, std::string_view id);

  // ---- The diagnostic context pack ----
  Result<OrderedJson> Context(std::stop_token stop, const ops::Caller& caller, std::string_view id);

  // Cancels every running turn and waits until no turn thread runs.
  void Drain();
  const Redactor* redactor() const { return redact_.get(); }

 private:
  using SessionPtr = std::shared_ptr<Session>;
  explicit Service(Options o);

  // Access rules 1 and 2 (a person; a LAN device only with the LAN switch).
  th::Status access(const ops::Caller& caller);
  // The visible session, or 404.
  Result<SessionPtr> visible(const ops::Caller& caller, std::string_view id);
  std::string staleText(const Session& s);
  OrderedJson quota();
  OrderedJson viewLocked(Session& s);
  OrderedJson stateLocked(Session& s);
  bool cardsOpenLocked(Session& s);
  bool needReplyLocked(Session& s);
  // Writes the session file (the session lock held).
  th::Status writeLocked(Session& s);
  void load();
  void prune(const ops::Caller& caller, const SessionPtr& made);
  void remove(const SessionPtr& s, const ops::Caller& by);
  ops::Caller toolCaller(Session& s);

  // Turns (turn.cpp).
  struct TurnStart {
    std::string text, sent;  // the message and what goes to the model; empty: no message
    int64_t attach = 0;
  };
  th::Status startTurn(const SessionPtr& s, const ops::Caller& caller, std::optional<TurnStart> msg);
  void runTurn(SessionPtr s, ops::Caller caller, std::optional<TurnStart> msg, std::stop_token stop,
               bool fresh);
  bool settle(const SessionPtr& s, const ops::Caller& caller);
  bool addUser(const SessionPtr& s, const TurnStart& msg);
  // One model request and its tool round; true when the loop goes on.
  bool request(const SessionPtr& s, std::stop_token stop, bool firstWithMessage, bool* failed);
  bool runCalls(const SessionPtr& s, std::stop_token stop, const std::string& itemID,
                const ai::Result& r);
  void fail(const SessionPtr& s, const std::string& itemID, const th::Error& err, bool stopped,
            bool undoUser);
  void onResolve(const ops::Resolution& r);
  // Applies a decision to its card (the lock held); the item to publish, or none.
  std::optional<OrderedJson> decideLocked(Session& s, const ops::Resolution& r);
  void notice(const SessionPtr& s, std::string_view level, std::string text);
  void publishItem(Session& s, const std::string& itemID);
  void turnDone();
  // Undoes the start of a turn whose thread the system would not start: the session is
  // idle again and the turn is no longer counted.
  void turnNotStarted(const SessionPtr& s);

  ops::Registry& reg_;
  std::shared_ptr<ai::Service> ai_;
  std::filesystem::path dir_;
  std::shared_ptr<const Redactor> redact_;
  const util::Clock& clock_;
  std::function<void(const std::string&)> afterFile_;

  std::mutex mu_;
  std::map<std::string, SessionPtr, std::less<>> sessions_;

  std::mutex turnsMu_;
  std::condition_variable turnsCv_;
  int turns_ = 0;
};

// The text handed to the model for a tool's value: redacted, cut to 16 KB, wrapped in
// the data markers. Also used by the MCP server.
std::string FormatResult(const Redactor* r, const OrderedJson& value);
// The text the model gets for a decided card.
std::string outcomeText(const Redactor* r, std::string_view outcome, const OrderedJson& result,
                        const std::string& err, const std::string& reason);
// "confirmed" for "done", else the outcome.
std::string cardStatus(std::string_view outcome);

// The pack's helpers (context.cpp), exposed for tests.
std::string fit(const std::vector<std::string>& lines, size_t budget);
std::string modLine(const OrderedJson& mod);
int64_t tokenEstimate(std::string_view text);
// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cutBytes(std::string_view s, size_t limit);

}  // namespace th::assistant
