// The instance Manager: the one owner of all server instances of the process.
//
// It finds every server folder at start (NewManager), hands out instances by exact
// name, lists them, changes the settings the user may edit (memory, console encoding,
// extra JVM arguments, Java), removes instances from the list or deletes their folders,
// and opens a server folder in the desktop's file viewer. It also holds what the rest
// of the package shares: the task manager, the creation reservations and packing flags
// of the creation flows, and the start, line and automation hooks. It runs the scheduler
// thread of the instances' daily schedules and restarts servers that crashed.
//
// Threads: every method may be called from any thread. `mu` guards the maps and is
// never held while calling into an instance, a hook, the file system or the settings.
// The instance lock is taken only inside one instance operation; hooks are called with
// no lock held. Start-up makes one Manager that lives as long as the process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/endpoints.h"
#include "inst/create.h"
#include "inst/hooks.h"
#include "inst/instance.h"
#include "inst/launch.h"
#include "inst/lifecycle.h"
#include "inst/old_world_removals.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::tasks {
class Manager;
class Task;
}  // namespace th::tasks
namespace th::mcsrc {
struct Artifact;
struct VersionMeta;
}  // namespace th::mcsrc
namespace th::procutil {
class Chunk;
}  // namespace th::procutil
namespace th::events {
class Bus;
}

namespace th::inst {

struct PlayerLists;  // players.h
struct BackupInfo;   // backup.h
struct MadeBackup;   // backup.h
struct AdoptScan;    // adopt_scan.h
struct AdoptReq;     // adopt.h

struct ManagerOptions {
  // The cached game-version order for the log4j flags (none: the order cannot tell).
  VersionOrder version_order;
  // The program that shows a folder ("xdg-open"; tests pass a recorder).
  std::string opener = "xdg-open";
  // Whether a desktop can show it (empty: DISPLAY or WAYLAND_DISPLAY is set).
  std::function<bool()> has_display;
  // Dates instances' uptimes and the task manager's notes; must outlive the manager.
  const util::Clock* clock = &util::WallClock();
  // Pacing of waitPortFree.
  int port_wait_tries = 5;
  std::chrono::milliseconds port_wait_step{1000};
  // The player-profile service that gives the UUIDs of online-mode servers, and the
  // overall limit of one look-up there.
  std::string profile_base = app::Endpoints{}.profile_service;
  std::chrono::milliseconds profile_limit{15000};
  // How long a hot backup waits for the server's "Saved the game".
  std::chrono::milliseconds save_wait{15000};
  // How long a backup waits for a start, stop or restart of its server to be over, and
  // a stop, restart or start after a crash for a backup being written.
  std::chrono::milliseconds backup_wait{600000};
  // Where the run events ("instance.start", "instance.stop", "instance.crash") go; null
  // means the process bus. Must outlive the manager.
  events::Bus* bus = nullptr;
  // A stopping server still running after stop_limit is killed; its watcher looks every
  // stop_watch_step.
  std::chrono::milliseconds stop_limit{30000};
  std::chrono::milliseconds stop_watch_step{500};
  // Restart gives up when the server has not stopped after restart_limit; Restart and
  // ShutdownAll look at the states every state_poll.
  std::chrono::milliseconds restart_limit{40000};
  std::chrono::milliseconds state_poll{300};
  // The scheduler looks at the local time (of `clock`) every schedule_tick.
  std::chrono::milliseconds schedule_tick{20000};
  // A scheduled restart warns the players, waits restart_warn_first, warns again, waits
  // restart_warn_last, stops the server and looks restart_stop_tries times, every
  // restart_stop_step, whether it has stopped.
  std::chrono::milliseconds restart_warn_first{50000};
  std::chrono::milliseconds restart_warn_last{10000};
  int restart_stop_tries = 80;
  std::chrono::milliseconds restart_stop_step{500};
  // The waits before the first, second and third crash restart in a row, and how long a
  // run must have lasted for its crash to start the count again.
  std::array<std::chrono::milliseconds, 3> crash_delays{
      std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60)};
  std::chrono::milliseconds crash_reset{600000};
  // The creation flow's services and limits (create.h).
  CreateOptions create;
  // Removes an old world a restore swapped out (a discarded staging folder,
  // restore_staging.h), on a thread of the manager after the restore answered or, for
  // what a killed program left, after loading; `stop` is requested when the manager goes
  // away or a deletion of the server's folder takes the removal over. Null:
  // removeDiscarded.
  RemoveOldWorldFn remove_discarded;
};

// The background threads of the runs (output pumps, stop watchers, crash hand-offs).
// Destroying it kills every child still running and joins the threads.
class RunThreads;
struct RunThreadsDeleter {
  void operator()(RunThreads* r) const;
};
RunThreads* NewRunThreads();

// Why a creation flow may not take a name or folder (Reserve).
struct Reservation {
  std::string name;
  std::string dir_key;  // "dir:" + lower-cased canonical folder
};

class Manager {
 public:
  explicit Manager(ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Every instance, newest CreatedAt first.
  std::vector<std::shared_ptr<Instance>> List() const;
  // No lock: moves on whenever an instance comes or goes, so that the order List gives
  // holds while it stays. Read it before List.
  uint64_t ListVersion() const { return insts_version_.load(std::memory_order_acquire); }
  // The instance with exactly that name, or "服务器「%s」不存在".
  Result<std::shared_ptr<Instance>> Get(std::string_view name) const;
  // Adds an instance a creation flow has made: refused with "已有同名的服务器「%s」"
  // when the name is listed.
  Status Add(std::shared_ptr<Instance> in);

  // Memory, console encoding and (when given) extra JVM arguments; saves
  // "instance.json" and rewrites "run.bat".
  Status UpdateSettings(std::string_view name, int64_t xmx_mb, int64_t xms_mb,
                        std::string_view console_encoding,
                        const std::optional<std::vector<std::string>>& extra_jvm);
  // The Java of an instance; the path must name an existing file.
  Status SetJava(std::string_view name, int64_t java_major, const std::string& java_path);
  // Removes an instance from the list; with `delete_files` also its folder (guarded),
  // otherwise its "instance.json" becomes "instance.json.bak".
  Status Delete(std::string_view name, bool delete_files);
  // Shows the server folder, or a folder inside it, in the desktop's file viewer.
  Status OpenDir(std::string_view name, std::string_view sub);

  // Packing flags of handover packs (Start and Delete refuse a packing instance).
  bool isPacking(std::string_view name) const;
  bool tryMarkPacking(std::string_view name);
  void unmarkPacking(std::string_view name);
  // Sets the flag; the returned function (acting once) clears it. nullptr when the
  // instance is already being packed.
  std::function<void()> BeginPacking(std::string_view name);

  // Reserves a new server's name and folder for a creation flow: refused when the name
  // is listed or reserved, or the folder equals, contains or lies in a reserved one.
  Result<Reservation> Reserve(std::string_view name, std::string_view dir);
  void Release(const Reservation& r);

  // Hooks (each replaces the earlier one).
  void SetStartHook(StartHook hook);
  void SetLineHook(LineHook hook);
  void SetAutoHook(AutoHook hook);
  // The manager's calls of the hooks: the start hook only while the instance is
  // stopped; all with no lock held.
  void beforeStart(const Instance& in);
  void noteLines(const Instance& in, const std::vector<procutil::Chunk>& lines);
  void noteAuto(const AutoAction& action);

  // Waits (up to port_wait_tries tests, port_wait_step apart) until the instance's
  // game port is free or the instance is no longer stopped.
  void waitPortFree(const Instance& in);

  // The log4j flags of an instance under this manager's version order.
  std::vector<std::string> log4jFlagsOf(const Settings& s, const std::string& dir) const;

  tasks::Manager& Tasks() { return *tasks_; }

  // For the flows of other packages (handover packs): runs `fn` on a background thread
  // of the manager, whose token stops when the manager goes away (an error, and nothing
  // runs, once it is going away or when the system gives no thread); the creation
  // options and clock in force; the Java resolver of the creation flow; and the
  // creation's core download (fetchCore).
  Status SpawnTask(std::function<void(std::stop_token)> fn);
  // Runs an import flow's `body` for `task` on a manager thread, with a token that stops
  // when the task ends (`ended`) or the manager goes away. On failure the server `name`,
  // when it is listed with `folder`, leaves the list (files kept), the folder is removed
  // and the task fails; on success the task finishes with `name`. Then `after` runs and
  // the reservations of `name` and `folder` are released. When the manager is going
  // away or the system gives no thread nothing runs: the reservations are released and
  // the task fails with "没能开始<what>：<why>" (what: "导入整合包"), which is returned.
  // Otherwise the task's id.
  Result<std::string> RunImportTask(std::shared_ptr<tasks::Task> task, std::stop_token ended,
                                    std::string name, std::string folder,
                                    std::function<Status(std::stop_token)> body,
                                    std::function<void()> after, std::string what);
  const CreateOptions& createOptions() const { return options_.create; }
  const util::Clock& clock() const { return *options_.clock; }
  Result<std::string> ResolveJava(std::stop_token stop, tasks::Task& task, int major);
  Status FetchCore(std::stop_token stop, tasks::Task& task, const std::string& dir, Settings& s,
                   const mcsrc::VersionMeta& meta, std::string* installer) {
    return fetchCore(stop, task, dir, s, meta, installer);
  }

  // ---- Server process lifecycle (lifecycle.cpp) ----
  // Each looks the instance up first and returns "服务器「%s」不存在" for an unknown name.

  // Starts the server's Java process: refused while it is packed or deleted, when it is
  // not stopped, when its Java is missing or its game port is held. The state becomes
  // "starting" and then "running" on the ready line.
  Status Start(std::string_view name);
  // Sends "stop" and kills the process when it still runs after the stop limit.
  // "服务器未在运行" without a process.
  Status Stop(std::string_view name);
  // Kills the process at once (the run counts as asked to stop).
  Status Kill(std::string_view name);
  // Stop, wait until stopped (at most the restart limit) and for the port, then Start.
  Status Restart(std::string_view name);
  // Writes one console command to the server, echoed into the console first as `echo`
  // (or "> " and the command when `echo` is empty). A blank command does nothing; one
  // holding a control character is refused.
  Status CommandEcho(std::string_view name, std::string_view command, std::string_view echo);
  Status Command(std::string_view name, std::string_view command) {
    return CommandEcho(name, command, {});
  }
  // Asks every server that is not stopped to stop and waits until all are stopped (or
  // no longer listed) or `limit` has passed.
  void ShutdownAll(std::chrono::milliseconds limit);

  // Busy marks: a server whose folder is being deleted or restored, which Start refuses
  // with the mark's text. tryMarkBusy is false when the server is already marked.
  bool tryMarkBusy(std::string_view name, std::string_view refusal);
  void unmarkBusy(std::string_view name);
  // The refusal text of the mark, empty when the server is not marked.
  std::string busyRefusal(std::string_view name) const;

  // The crash-restart hand-off of a run that ended without a stop request (replaces
  // the earlier one; absent until set).
  void SetCrashHandler(CrashHandler handler);

  // ---- Crash restart and schedules (schedule.cpp, crash_restart.cpp) ----
  // Checks the schedules (type, "HH:MM" time, a command for "command"), then replaces the
  // instance's crash-restart flag and schedules and saves "instance.json". Nothing
  // changes when a check fails; after a failed save the new policies stay in force.
  Status UpdatePolicies(std::string_view name, bool crash_restart, std::vector<Schedule> schedules);
  // Carries out one schedule now (on the caller's thread); waits end early when `stop`
  // is requested. Reports the action through noteAuto.
  void execSchedule(const std::shared_ptr<Instance>& in, const Schedule& s,
                    std::stop_token stop = {});
  // Restarts a crashed run after a growing delay, at most three times in a row; the
  // default crash hand-off. Steps back when a newer run exists or the server is no
  // longer stopped when the delay is over.
  void crashRestart(const std::shared_ptr<Instance>& in, int64_t run_gen,
                    std::stop_token stop = {});

  // ---- Players (players.cpp) ----
  // Follows joins and leaves in one console line of a run (the player tracker of the
  // output pump) and publishes "player.join" / "player.leave".
  void trackPlayers(Instance& in, std::string_view line);
  // The online players and the three player-list files of the server folder.
  Result<PlayerLists> GetPlayers(std::string_view name) const;
  // op, deop, whitelist-add, whitelist-remove, kick, ban, pardon: the game's command
  // while running, else an edit of the list file.
  Status PlayerAction(std::string_view name, std::string_view action, std::string_view player);
  // The player's UUID: the profile service's for an online-mode server, else offline.
  Result<std::string> lookupUUID(const Instance& in, std::string_view player) const;

  // ---- World backups (backup.cpp) ----
  Result<std::vector<BackupInfo>> ListBackups(std::string_view name) const;
  Result<std::string> CreateBackup(std::string_view name, std::string_view label) {
    return createBackup(name, label, {});
  }
  // CreateBackup, with the links the backup left out.
  Result<MadeBackup> MakeBackup(std::string_view name, std::string_view label);
  // Backs the worlds up (a hot backup while running) and prunes, sparing `spare`.
  Result<std::string> createBackup(std::string_view name, std::string_view label,
                                   std::string_view spare);
  Result<MadeBackup> makeBackup(std::string_view name, std::string_view label,
                                std::string_view spare);
  // Replaces the worlds of a stopped server with a backup, after a safety backup.
  // Returns how many files of the zip lay outside the worlds and were left out.
  Result<int> RestoreBackup(std::string_view name, std::string_view file);
  Status DeleteBackup(std::string_view name, std::string_view file);
  void pruneBackups(std::string_view name, std::string_view spare);

  // Loads every server folder of the roots and remembered folders (NewManager).
  void load();

  // ---- Creation requests and reservations (create_reserve.cpp) ----
  // checkInstanceReq with the full checks, then reserveInstanceDir; the reserved
  // folder (absolute, not made yet).
  Result<std::string> validateCreate(CreateReq& req);
  Result<std::string> ReserveCreate(CreateReq& req) { return validateCreate(req); }
  // Defaults the port and memory, picks the first free folder "<slug>", "<slug>-2" ...
  // "<slug>-999" under the request's root (else the servers root, made when missing)
  // whose folder key nobody has reserved, and reserves the name and that key in one
  // hold of the lock. Refused when the name is listed or reserved.
  Result<std::string> reserveInstanceDir(CreateReq& req);
  // Removes the name key and the folder key of `dir`.
  void ReleaseCreate(std::string_view name, std::string_view dir);
  void releaseCreating(std::string_view key);
  // Registers a server folder prepared outside a creation task: writes the start
  // scripts and "instance.json", remembers the parent folder and lists the instance
  // (replacing one of the same name). The reservation stays for the caller to release.
  Result<std::shared_ptr<Instance>> FinalizeCreate(const std::string& dir, const Settings& s);

  // ---- Creating a server from a core (create_flow.cpp, create_fetch.cpp) ----
  // Checks and reserves (validateCreate; its error is returned and no task exists),
  // then starts the six-step creation task on a thread of its own; its id.
  Result<std::string> CreateAsync(CreateReq req);
  // The six steps (positions 0-5 of `task`) on a reserved folder, ending with the
  // instance listed. Neither finishes nor fails the task, nor removes the folder.
  Status runCreate(std::stop_token stop, tasks::Task& task, const std::string& dir, CreateReq req);
  // Downloads `a` into "cache/<kind>/<file name>" (kept there) and copies it to
  // `target` (a relative path) inside `dir`.
  Status FetchArtifact(std::stop_token stop, tasks::Task& task, std::string_view kind,
                       const std::string& dir, std::string_view target, const mcsrc::Artifact& a);
  // Runs a Forge or NeoForge installer in `dir` (up to three attempts).
  Status RunInstaller(std::stop_token stop, tasks::Task& task, const std::string& java,
                      const std::string& dir, const std::string& installer);

  // ---- Log4j mitigation (create_log4j.cpp) ----
  // Appends the flags the game version needs to `s.ExtraJVM` and fetches the
  // configuration file into `dir` for versions before 1.17.
  Status applyLog4jMitigation(std::stop_token stop, tasks::Task& task, Settings& s,
                              const std::string& dir);
  // The same, with the flags merged into the settings' earlier list (withJVMFlags).
  Status ApplyLog4jMitigation(std::stop_token stop, tasks::Task& task, Settings& s,
                              const std::string& dir);
  // Fetches the configuration file again when the settings name it; warns on failure.
  void restoreLog4jXML(std::stop_token stop, tasks::Task& task, const Settings& s,
                       const std::string& dir);
  // The file fetcher in force (options or the official download).
  Status fetchLog4jXML(std::stop_token stop, const std::string& dir);
  // The server-core sources of the creation flow.
  mcsrc::Sources& sources() const;

  // ---- Adoption of an existing server folder (adopt.cpp, adopt.h) ----
  // Checks the folder (checkAdoptDir), scans it and proposes a name no server uses or
  // reserves (freeName). Reserves and writes nothing.
  Result<AdoptScan> ScanAdopt(std::string_view dir);
  // Checks the request again and reserves its name and folder (validateAdopt; its error
  // is returned and nothing is reserved), then starts the three-step "adopt" task on a
  // thread of its own; its id. The reservation ends with the task.
  Result<std::string> AdoptAsync(AdoptReq req);
  // The folder rules: an absolute, existing folder that is no drive root, does not
  // hold the data root, lies in no folder of the program, overlaps no backup root,
  // holds no servers root and overlaps no listed server. The cleaned path.
  Result<std::string> checkAdoptDir(std::string_view dir);
  // `name` when no listed or reserved server has it, else the first free "<name> <n>"
  // for n = 2 to 99, else `name`.
  std::string freeName(std::string_view name) const;
  // The request checks in order (rewriting Name, MC, Build, Dir and XmxMB in place), the
  // scan, and under the lock the name and folder checks and both reservations; the
  // scan with its `key` set.
  Result<AdoptScan> validateAdopt(AdoptReq& req);
  // The task's three steps on a reserved folder, ending with the instance listed. On a
  // failure while writing every snapshotted file is put back.
  Status runAdopt(std::stop_token stop, tasks::Task& task, const AdoptScan& scan,
                  const AdoptReq& req);
  // eula.txt, the log4j mitigation, the one-time copies of the folder's start files,
  // the start scripts and instance.json, in this order.
  Status writeAdoptFiles(std::stop_token stop, tasks::Task& task, Instance& in, bool proxy,
                         bool listed, const AdoptReq& req);

 private:
  const ManagerOptions options_;
  std::unique_ptr<tasks::Manager> tasks_;

  mutable std::mutex mu_;  // guards insts_, creating_ and packing_, and the list below
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> insts_;
  // Moves on with every change of insts_, so that List sorts again only then (the
  // creation time that orders the list is never changed by a settings change).
  std::atomic<uint64_t> insts_version_{0};
  mutable std::vector<std::shared_ptr<Instance>> listed_;  // List's order of that version
  mutable uint64_t listed_version_ = UINT64_MAX;
  std::set<std::string, std::less<>> creating_;
  std::set<std::string, std::less<>> packing_;

  mutable std::mutex autoMu_;  // guards the hooks
  StartHook startHook_;
  LineHook lineHook_;
  AutoHook autoHook_;
  CrashHandler crashHandler_;  // guarded by autoMu_

  std::map<std::string, std::string, std::less<>> busy_;  // guarded by mu_: name → refusal

  // The gate between the backups and the restores of each server (backup.cpp): a
  // backup never zips a world that a restore is swapping, and a restore never swaps a
  // world that a backup is zipping. The restore's own safety backup runs on the
  // restoring thread and is let through.
  //
  // Nor does a backup overlap a start, stop or restart of its server: it waits while
  // the server is starting or stopping or a restart holds it (from the restart's first
  // warning to its start), then runs once; a stop, restart or start after a crash waits
  // for a backup being written. So a stop never comes between a hot backup's save-off
  // and save-on, and the server never writes its world while a cold backup zips it.
  // Lock order: an instance's procMu before gateMu_, never the other way.
  //
  // Takes the backup's place once the server is running or stopped (waiting up to
  // backup_wait); whether it is running, so the backup is hot. Refused while
  // restoring or busy. Backups of one server that wait take their places in the order
  // they were asked, each as soon as the one before it leaves.
  Result<bool> enterBackup(Instance& in);
  void leaveBackup(std::string_view name);
  bool beginRestore(std::string_view name);  // false while a backup is being written
  void endRestore(std::string_view name);
  // Marks the staging folders of a finished restore discarded and removes them on a
  // thread of the manager (remove_discarded); those it could not mark stay in `stagings`.
  void discardOldWorld(std::string_view dir, std::vector<std::filesystem::path>* stagings);
  // Removes the registered folders on one thread of the manager, one after the other.
  void removeOldWorlds(std::vector<std::shared_ptr<OldWorldRemoval>> removals);
  // The removals of old worlds under way, by server folder (Delete takes them over).
  OldWorldRemovals oldWorlds_;
  bool backupWriting(std::string_view name);
  // Waits until no backup of the server is being written, up to backup_wait; false
  // when it gave up or `stop` was requested.
  bool waitBackups(std::string_view name, std::stop_token stop = {});
  // Keeps backups of the server waiting while in scope.
  class LifecycleHold {
   public:
    LifecycleHold(Manager* m, std::string_view name);
    ~LifecycleHold();
    LifecycleHold(const LifecycleHold&) = delete;
    LifecycleHold& operator=(const LifecycleHold&) = delete;

   private:
    Manager* const m_;
    const std::string name_;
  };
  // Wakes the backups that wait; gateTurn_ moves on with every leave, so that no wake-up
  // is missed between a look and the wait.
  void wakeGateLocked();
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  uint64_t gateTurn_ = 0;                                                 // guarded by gateMu_
  uint64_t lastTicket_ = 0;                                               // guarded by gateMu_
  std::map<std::string, std::deque<uint64_t>, std::less<>> backupLine_;   // guarded by gateMu_
  std::map<std::string, int, std::less<>> backupsWriting_;                // guarded by gateMu_
  std::map<std::string, std::thread::id, std::less<>> restoringThreads_;  // guarded by gateMu_
  std::map<std::string, int, std::less<>> lifecycleHolds_;                // guarded by gateMu_

  // The lifecycle's internals (lifecycle.cpp, output_pump.cpp, stop_watch.cpp).
  events::Bus& bus() const;
  void pump(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec, int64_t gen);
  void watchStop(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec,
                 std::stop_token stop);
  void endRun(const std::shared_ptr<Instance>& in, const std::shared_ptr<inst::proc>& rec,
              int64_t gen);
  // Step 3 of the creation (create_core.cpp): fetches the core's files by the core's
  // row of the download table into `dir`, fills the launch target (and for Fabric and
  // loaders without a build the chosen build) and names the installer still to run.
  Status fetchCore(std::stop_token stop, tasks::Task& task, const std::string& dir, Settings& s,
                   const mcsrc::VersionMeta& meta, std::string* installer);
  // Lists a freshly created instance under its name, replacing any entry of that name.
  void enterCreated(std::shared_ptr<Instance> in);
  // Starts the scheduler thread (once, from the constructor).
  void startScheduler();
  void runScheduler(std::stop_token stop);
  // Sleeps `d`; false when `stop` was requested first.
  static bool pause(std::chrono::milliseconds d, std::stop_token stop);

  // Declared after all it uses, so that it goes first: the runs' threads end before
  // anything they use.
  std::unique_ptr<RunThreads, RunThreadsDeleter> runs_{NewRunThreads()};
  // The scheduler thread; it hands firings to runs_, so it ends before runs_ goes.
  std::jthread scheduler_;
};

// Makes the manager and its task manager and loads every server folder. Never fails.
std::unique_ptr<Manager> NewManager(ManagerOptions options = {});

// The server-name rules (on the trimmed name): 1 to 40 characters, no control
// characters, none of \ / : * ? " < > |, not ".", "..", nor ending in a dot.
Status validateName(std::string_view name);

// A time of day as "HH:MM" (hour 0-23, minute 0-59, digits only, blanks around allowed),
// normalised to two digits each ("7:5" → "07:05"); false when it is anything else.
std::pair<std::string, bool> normHHMM(std::string_view text);

// A duration in the short form the console lines use: "10s", "1m0s", "1h2m3.5s", "250ms",
// "0s".
inline std::string durationText(std::chrono::nanoseconds d) { return util::DurationText(d); }

}  // namespace th::inst
