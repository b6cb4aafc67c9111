// The tunnel manager: the owner of every frp tunnel, its frpc process and its console.
//
// One Manager exists per process; start-up makes it with NewManager (which never
// fails) before the operation registry and calls StopAll at shutdown. It keeps the
// records of `tunnels.json` in the data root (one JSON object {seq, tunnels}, indented
// by two spaces, written whole through a temporary file, mode 0600). Credentials are
// sealed ("dpapi:" form) from the moment they are stored; nothing here returns or logs
// one in the clear, except Secrets(), which exists for the assistant's redactor.
//
// Running tunnels: Start fetches frpc through the tunnel's provider (providers.h),
// starts it as a child tied to the process job (it dies with the program, also on
// kill -9), and one output thread per run feeds its lines into the tunnel's console,
// reads the online state and public address from them and reports unexpected exits
// ("tunnel.up" / "tunnel.down" on the event bus). Tunnels bound to a server follow it
// (FollowInstances).
//
// Threads: every method may be called from any thread. One lock guards the tables;
// it is never held across a download, a process start, a wait, a console append, an
// event publish or the automation hook. Background threads hold a shared reference to
// the manager, so it must be made with NewManager and lives while any runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "tunnel/providers.h"
#include "tunnel/tunnel.h"
#include "util/result.h"

namespace th::dl {
class Client;
}
namespace th::events {
class Bus;
struct Event;
}  // namespace th::events
namespace th::platform {
class Process;
struct ProcessSpec;
}  // namespace th::platform
namespace th::procutil {
class Console;
}

namespace th::tunnel {

// Starts a child process; tests replace it to see or refuse starts.
using ProcessStarter =
    std::function<Result<std::unique_ptr<platform::Process>>(const platform::ProcessSpec&)>;

struct Options {
  // The folder of tunnels.json, runtimes/frpc/<provider> and cache/frpc.
  std::string data_root;
  // openfrp_api, frp_releases and the two GitHub download proxies are read.
  app::Endpoints endpoints;
  // This program's HTTP port: a custom tunnel may not publish it (0 = not known).
  int own_port = 0;
  // The bus that carries tunnel.up / tunnel.down; null = the process bus.
  events::Bus* bus = nullptr;
  // The HTTP client of the frpc downloads; null = the shared client.
  std::shared_ptr<dl::Client> client;
  // The SHA-256 of the standard frp archive of this platform; empty = not downloaded
  // (the user places frpc by hand). Default: the value in providers.cpp.
  std::optional<std::string> custom_sha256;
  // Starts frpc; empty = platform::StartProcess.
  ProcessStarter start_process;
  // Timing. Production values by default; tests shorten them.
  std::chrono::milliseconds follow_start_delay{std::chrono::seconds(2)};
  std::chrono::milliseconds follow_stop_delay{std::chrono::seconds(5)};
  std::chrono::milliseconds download_limit{std::chrono::seconds(300)};
  std::chrono::milliseconds fetch_pause{std::chrono::seconds(2)};
  // Longest output line handled; a longer one ends the handling of that run's output
  // (what follows is read and dropped until frpc exits).
  size_t max_line = 512 * 1024;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- Records (store.cpp) ---
  // One view per tunnel in stored order; never a credential.
  std::vector<Status> List() const;
  // Validates and stores a new tunnel under the next id; returns it without the
  // credential. A failed save fails the call and stores nothing.
  Result<Tunnel> Add(Tunnel t);
  // Replaces the whole record of `id` (see store.cpp for the credential rules).
  // Refused while the tunnel runs or starts.
  th::Status UpdateOpt(const std::string& id, bool clearCredential, Tunnel t);
  // Removes a stopped tunnel; its console and any configuration file stay.
  th::Status Delete(const std::string& id);
  // The opened credentials of every tunnel (non-empty ones), for masking them in text
  // that leaves the computer. Never log or show what it returns.
  std::vector<std::string> Secrets() const;

  // --- Running (runtime.cpp) ---
  // The console of the tunnel, made on first use (also for an id without a tunnel).
  std::shared_ptr<procutil::Console> Console(const std::string& id);
  // The console when a tunnel has the id or had one in this run, else null.
  std::shared_ptr<procutil::Console> KnownConsole(const std::string& id);
  // Starts frpc for the tunnel; returns once it has started (after any download).
  // Failures are also written to the console and kept as the tunnel's last error.
  th::Status Start(const std::string& id);
  // Stops a running tunnel (kill; the output thread finishes), or cancels a start in
  // progress. "隧道未在运行" when neither.
  th::Status Stop(const std::string& id);
  // Stops every running tunnel and cancels every start in progress.
  void StopAll();

  // --- Following servers (follow.cpp) ---
  // Starts every auto-start tunnel bound to `inst`, each after the follow start delay.
  void StartBound(const std::string& inst);
  // Stops every running auto-start tunnel bound to `inst`; returns how many.
  int StopBound(const std::string& inst);
  // The event-bus subscriber of the follow rules; `status` gives an instance's state
  // ("stopped" for one that does not exist).
  std::function<void(const events::Event&)> FollowInstances(
      std::function<std::string(const std::string&)> status);
  // Receives every automatic start and stop; called with no lock held.
  void SetAutoHook(AutoHook hook);

 private:
  friend std::shared_ptr<Manager> NewManager(Options options);
  struct Run;
  struct Starting;
  explicit Manager(Options options);

  // store.cpp
  void load();
  void scrubCustomConfigs();
  // Writes `tunnels` (with seq) to the file; plaintext credentials are sealed first.
  // REQUIRES: mu_ held.
  th::Status saveLocked(std::vector<Tunnel>& tunnels, int seq);
  int indexLocked(const std::string& id) const;

  // runtime.cpp
  th::Status start(const std::string& id, const std::string& prefix);
  // The providers' view of the options.
  ProviderEnv providerEnv() const;
  void outputTask(std::string id, std::shared_ptr<Run> run);
  void setLastErrLocked(const std::string& id, const std::string& text);
  std::shared_ptr<procutil::Console> consoleLocked(const std::string& id);
  void publish(const std::string& type, Json data);

  // lines.cpp
  void handleLine(const std::string& id, Run& run, const std::string& line,
                  procutil::Console& console);
  // Stores a changed public address (and saves); the news to announce, or none when
  // the address is unchanged. REQUIRES: mu_ held.
  struct AddrNews;
  std::optional<AddrNews> setPublicAddrLocked(const std::string& id, const std::string& addr);
  // The console line and the "tunnel.up" event of a new address; no lock held.
  void announce(const std::string& id, const AddrNews& news);

  // follow.cpp
  std::vector<std::string> bound(const std::string& inst) const;
  Json followArgs(const std::string& id, const std::string& inst) const;
  void autoAction(AutoAction action);

  const Options opt_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<Tunnel> tunnels_;
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<Run>> running_;
  std::map<std::string, std::shared_ptr<Starting>> starting_;
  std::map<std::string, std::shared_ptr<procutil::Console>> consoles_;
  std::map<std::string, std::string> lastErr_;
  std::set<std::string> broken_;

  std::mutex autoMu_;  // guards autoHook_
  AutoHook autoHook_;
};

// Makes the manager: loads tunnels.json (an unreadable file is kept aside as
// "tunnels.json.bad-<time>" and logged; the manager then starts empty), seals any
// plaintext credential, and deletes old custom configurations that hold a token.
std::shared_ptr<Manager> NewManager(Options options);

}  // namespace th::tunnel
