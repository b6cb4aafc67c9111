// The companion Service: the process-wide owner of what the program knows about the
// companion mod inside running servers.
//
// It keeps one room per server (by instance name, made on first need, never removed),
// opens the control link (client.h) when a server with an enabled companion
// configuration starts, waits until that server is "running", closes the link when the
// server stops or crashes or the program exits, and records what the mod reports: the
// greeting, the companions, the configuration the mod applied, and the newest 100
// notable events. It runs companion actions for the chat AI (Act), remembers who asked
// for each task an action started, and hands every finished task to OnFinish once. Before a server
// starts, BeforeStart prepares its companion.properties (enabled, a port no other server uses, a
// token).
//
// Threads: the event-bus worker (HandleEvent), the thread starting a server
// (BeforeStart), one thread per link, the link clients' threads (callbacks), a short
// thread per orderly close, the notify pump, and any caller of Live and the operations.
// One lock guards the rooms; it may be held while a client's state lock is taken, never
// the reverse, and it is never held while waiting for a link, starting a client or
// running a notice. A thread the system will not start fails only its link (told on the
// server's console and tried again) or its notice. The service lives as long as the
// process in the application; tests end it with Shutdown before letting go of it.
//
// Its last owner may let go on any thread, the notify pump included: a notice may hold
// the last reference to what owns the service. The pump holds the queue, never the
// service, so the service then ends on the pump and the pump ends after that notice.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "companion/client.h"
#include "companion/config.h"
#include "companion/install.h"
#include "companion/jar.h"
#include "companion/records.h"
#include "companion/status.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::events {
struct Event;
}
namespace th::dl {
class Client;
}

namespace th::companion {

// What the service needs to know of one server.
struct InstInfo {
  std::string Name;
  std::string Dir;
  std::string Core, MC, Build;
  std::string Status;  // "stopped", "starting", "running", "stopping"
  std::vector<std::string> Online;
  int PID = 0;  // the server's process (0 while stopped); its listeners alone get the token
};

// How the service sees the servers.
class Instances {
 public:
  virtual ~Instances() = default;
  // The server of that name, or an error when there is none.
  virtual Result<InstInfo> Info(const std::string& name) = 0;
  // Appends one line to the server's console.
  virtual void Log(const std::string& name, const std::string& text) = 0;
  virtual std::vector<std::string> Names() = 0;
};

// Who asked for a task that a companion action started (told when it finishes).
struct Origin {
  std::string Player;
  std::string Companion;  // the companion the player addressed; may be empty
};
OrderedJson ToJson(const Origin& o);

// What one action came to. A refusal by the mod is a result with `ok` false.
struct ActResult {
  Response reply;  // the mod's whole reply (not in ToJson)
  bool ok = false;
  std::string code, error;
  std::optional<Companion> companion;        // the companion chosen; none for "stop" of all
  std::optional<Task> task;                  // the task the action started
  OrderedJson sent = OrderedJson::object();  // the arguments actually sent
};
OrderedJson ToJson(const ActResult& r);

// A finished task, told to the player who asked for it.
struct Finished {
  std::string inst;
  Origin origin;
  std::string companion;  // its name
  int64_t taskID = 0;
  std::string op;
  std::string result;  // one of the six result words
  std::string text;    // the result sentence
};
OrderedJson ToJson(const Finished& f);

using EventHandler = std::function<void(const events::Event&)>;

struct Deps {
  std::shared_ptr<Instances> instances;  // required
  std::string ClientName;                // the greeting's name; "Tarnhold" when empty
  // How to subscribe to the event bus; none: the process bus.
  std::function<void(EventHandler)> Subscribe;
  // Receives the link clients' log lines ("[server] ..."); none drops them.
  std::function<void(const std::string&)> Logf;
  // Changes the link options before each client start (tests); none in the program.
  std::function<void(Options&)> clientOpts;
  // How often a link waiting for its server to run looks again; zero or less: 1 s.
  Millis tick{0};
  // Stamps the event list; none: the wall clock. Must outlive the service.
  const util::Clock* clock = nullptr;
  // Receives each finished task that a player asked for, on the notify pump, outside
  // the service's lock; none drops them.
  std::function<void(const Finished&)> OnFinish;
  // Installation's HTTP client; none: the download client's shared client.
  std::shared_ptr<dl::Client> HTTP;
  // Modrinth's API base, CDN base and web site; empty: the public ones.
  std::string API, CDN, Web;
  // A ready manifest and the reader of its jar files (tests); none: the embedded
  // manifest, loaded on first use, and the embedded jars.
  std::optional<jar::Manifest> Manifest;
  jar::Reader JarReader;
};

// One Modrinth version as the version list gives it (only the keys used).
struct MrFile {
  std::string url, filename;
  bool primary = false;
  int64_t size = 0;
  std::string sha512, sha1;
};
struct MrVersion {
  std::string id, project_id, version_number, version_type, date_published;
  std::vector<std::string> loaders, game_versions;
  std::vector<MrFile> files;
};

// One entry of a room's event list, as the status view shows it.
struct EventView {
  util::SysTime t;
  std::string event;
  int64_t companion = 0;
  std::string name;
  std::string level;  // "info" or "warn"
  std::string text;
};
OrderedJson ToJson(const EventView& e);

inline constexpr size_t kMaxEvents = 100;
inline constexpr size_t kNotifyQueue = 256;
inline constexpr size_t kMaxEarly = 50;  // finishes parked before their action's reply
// The most companions a server's list keeps, whatever limit the mod announces.
inline constexpr size_t kMaxCompanions = 64;

// The argument keys an action may send, in order; nothing for an action outside the
// table ("status", "collect", "follow", "goto", "attack", "give", "stop", "say").
const std::vector<std::string>* ActionKeys(std::string_view action);
// The item of a "give": trimmed and without "minecraft:" when a name follows it, else
// exactly as given.
std::string giveItem(const std::string& item);
// The companion an action goes to: by the "companion" value (a name in any letter case,
// or an id), else the one the player addressed, else the only one.
Result<Companion> resolve(const std::vector<Companion>& comps, const OrderedJson* value,
                          const std::string& addressed);

// What a live link offers the chat AI: the companions (by id) and the mod's operations.
struct LiveView {
  std::vector<Companion> companions;
  std::vector<std::string> ops;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Handles one event of the bus: "instance.start" opens the link, "instance.stop" and
  // "instance.crash" drop it and forget the mod's state.
  void HandleEvent(const events::Event& e);
  // The start hook: prepares companion.properties of an enabled server. Never fails the
  // start; a failed write is told on the console.
  void BeforeStart(const std::string& name);
  // Drops every link, one after the other, waiting for each.
  void Shutdown(const std::string& reason);
  // Stops the notify pump for good and waits for the notice it runs (except on the pump
  // itself); later notices are dropped. The end of the process and the destructor.
  void StopNotices();

  // The companions and operations of a live link; nothing while no link is live.
  std::optional<LiveView> Live(const std::string& name);
  // Runs one action over the live link for `origin` (the caller's thread; the service's
  // lock is not held while the mod answers). Fails only before the mod answered: an
  // action outside the table, no live link, an action the mod did not announce, no
  // companion to choose, or the link's own failure; those errors carry no code.
  Result<ActResult> Act(std::stop_token ctx, const std::string& name, const std::string& action,
                        const OrderedJson& args, const Origin& origin);
  // An install or update of the mod waits for the next start.
  void markRestart(const std::string& name);

  // The steps the settings and the status view also use.
  void ensure(const std::string& name);
  void drop(const std::string& name, const std::string& reason, bool reset);
  // Whether a port is taken for `name`: any server's voice-bridge port, or another
  // server's companion port.
  PortTest portsInUse(const std::string& name);
  // Writes "[Tarnhold] 伙伴：" + text to the server's console.
  void log(const std::string& name, const std::string& text);
  // Runs `notice` on the notify pump; false when it is dropped: kNotifyQueue are
  // waiting, the pump was stopped, or its thread could not start (the next notice tries
  // again).
  bool notifyLater(std::function<void()> notice);

  // Installation (install_view.cpp, install_run.cpp, install_fetch.cpp).
  // The embedded (or given) manifest, loaded once, or its load error.
  Result<const jar::Manifest*> manifest();
  InstallView installView(const InstInfo& info);
  // The bytes of one of the manifest's jars, checked against it.
  Result<std::string> jarBytes(const jar::Jar& j) const;
  Result<InstallPlan> PreviewInstall(const std::string& name);
  // Bounded by `ctx` (the operation gives it 10 minutes).
  Result<InstallResult> Install(std::stop_token ctx, const std::string& name);
  struct depResult {
    std::string file, note;
  };
  Result<depResult> installDep(std::stop_token ctx, const std::string& mods,
                               const jar::Dependency& d);
  Result<std::pair<MrVersion, MrFile>> pickFallback(std::stop_token ctx, const jar::Dependency& d);
  Result<std::string> get(std::stop_token ctx, const std::string& url, int64_t max);
  Result<std::string> getOnce(std::stop_token ctx, const std::string& url, int64_t max);
  Result<std::string> download(std::stop_token ctx, const std::string& url, int64_t size,
                               const std::string& sha512);
  std::string api() const;
  std::shared_ptr<dl::Client> client() const;
  const ModrinthBases& bases() const { return bases_; }
  // Installs and settings changes of one server run one at a time.
  std::unique_lock<std::mutex> lockInstance(const std::string& name);

  // The companion page (status.cpp, controls.cpp). Errors carry the codes 400 (bad
  // input, the mod refused), 404 (unknown server), 409 (no live link), 500 (file) and
  // 502 (the link gave no usable answer).
  Result<View> StatusOf(const std::string& name);
  // Changes the settings parts given and switches the companion on or off.
  Result<View> SetSettings(const std::string& name, std::optional<bool> enabled,
                           const Patch& patch);
  Result<Companion> Spawn(std::stop_token ctx, const std::string& server, const std::string& name,
                          const std::string& owner, const std::string& near);
  Result<std::vector<int64_t>> Despawn(std::stop_token ctx, const std::string& server, int64_t id,
                                       bool all, bool drop);
  Result<std::vector<int64_t>> StopTasks(std::stop_token ctx, const std::string& server, int64_t id,
                                         bool all);
  // The last record the service holds of that companion.
  std::optional<Companion> CompanionByID(const std::string& name, int64_t id);
  Result<std::shared_ptr<Client>> mustLive(const std::string& name);
  static Error opErr(const Error& err);

  // For the status view and tests: the events and the link's client state of a room.
  std::vector<EventView> Events(const std::string& name);
  std::optional<State> LinkState(const std::string& name);

 private:
  friend std::shared_ptr<Service> New(Deps deps);
  struct link;
  struct room;
  struct notices;
  explicit Service(Deps deps);
  // The notify pump's loop. It reaches the queue alone: a notice it runs may end the
  // service.
  static void pump(const std::shared_ptr<notices>& q, std::stop_token stop);

  room& roomLocked(const std::string& name);  // REQUIRES: mu_ held
  void runLink(const std::string& name, const std::string& dir, std::shared_ptr<link> l);
  void dropLink(const std::string& name, const std::shared_ptr<link>& l, const std::string& reason);
  void onWelcome(const std::string& name, const Welcome& w);
  void onStatus(const std::string& name, const StatusReport& s);
  void onDown(const std::string& name, const std::shared_ptr<link>& l, const Error& err);
  void addEventLocked(room& r, EventView e);  // REQUIRES: mu_ held
  // The link client while it is live (service_tasks.cpp).
  std::shared_ptr<Client> liveClient(const std::string& name);
  // One event of the mod: the room's companions, configuration and event list, and the
  // end of tasks.
  void onEvent(const std::string& name, const Event& e);
  // Tasks whose end a greeting or status shows while their origin still waits.
  // REQUIRES: mu_ held.
  void settleLocked(const std::string& name, room& r, const std::vector<Companion>& reported,
                    const std::string& suffix);
  // Queues the notice of a finished task. REQUIRES: mu_ held.
  void finishLocked(const std::string& name, const std::string& companion, const Origin& origin,
                    const Event& e);
  Status checkPort(const std::string& name, int port);

  const Deps d_;
  ModrinthBases bases_;
  std::once_flag manOnce_;
  Result<const jar::Manifest*> man_ = Error("伙伴模组的清单还没读");
  std::optional<jar::Manifest> loaded_;
  std::mutex instLocksMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> instLocks_;
  std::mutex mu_;  // the rooms and every field of every room
  std::map<std::string, std::unique_ptr<room>> rooms_;

  // The notices waiting for the pump, shared with the pump's thread, which outlives the
  // service when the service ends on it.
  const std::shared_ptr<notices> notify_;
  std::jthread pump_;  // made under the queue's lock by the first notice
};

// Makes a service (its notify pump starts with the first notice), subscribes HandleEvent
// and adds it to the process-wide list of ShutdownAll.
std::shared_ptr<Service> New(Deps deps);
// The end of the process: Shutdown, then StopNotices, of every service New made that
// still exists, so that no notice runs while the program quits.
void ShutdownAll(const std::string& reason);

}  // namespace th::companion
