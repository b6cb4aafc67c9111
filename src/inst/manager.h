// The instance Manager: the one owner of all server instances of the process.
//
// It finds every server folder at start (NewManager), hands out instances by exact
// name, lists them, changes the settings the user may edit (memory, console encoding,
// extra JVM arguments, Java), removes instances from the list or deletes their folders,
// and opens a server folder in the desktop's file viewer. It also holds what the rest
// of the package shares: the task manager, the creation reservations and packing flags
// of the creation flows, and the start, line and automation hooks.
//
// Threads: every method may be called from any thread. `mu` guards the maps and is
// never held while calling into an instance, a hook, the file system or the settings.
// The instance lock is taken only inside one instance operation; hooks are called with
// no lock held. Start-up makes one Manager that lives as long as the process.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inst/hooks.h"
#include "inst/instance.h"
#include "inst/launch.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::tasks {
class Manager;
}

namespace th::inst {

struct ManagerOptions {
  // The cached game-version order for the log4j flags (none: the order cannot tell).
  VersionOrder version_order;
  // The program that shows a folder ("xdg-open"; tests pass a recorder).
  std::string opener = "xdg-open";
  // Dates instances' uptimes and the task manager's notes; must outlive the manager.
  const util::Clock* clock = &util::WallClock();
  // Pacing of waitPortFree.
  int port_wait_tries = 5;
  std::chrono::milliseconds port_wait_step{1000};
};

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
  void noteLine(const Instance& in, const std::string& line);
  void noteAuto(const AutoAction& action);

  // Waits (up to port_wait_tries tests, port_wait_step apart) until the instance's
  // game port is free or the instance is no longer stopped.
  void waitPortFree(const Instance& in);

  // The log4j flags of an instance under this manager's version order.
  std::vector<std::string> log4jFlagsOf(const Settings& s, const std::string& dir) const;

  tasks::Manager& Tasks() { return *tasks_; }

  // Loads every server folder of the roots and remembered folders (NewManager).
  void load();

 private:
  const ManagerOptions options_;
  std::unique_ptr<tasks::Manager> tasks_;

  mutable std::mutex mu_;  // guards insts_, creating_ and packing_
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> insts_;
  std::set<std::string, std::less<>> creating_;
  std::set<std::string, std::less<>> packing_;

  mutable std::mutex autoMu_;  // guards the hooks
  StartHook startHook_;
  LineHook lineHook_;
  AutoHook autoHook_;
};

// Makes the manager and its task manager and loads every server folder. Never fails.
std::unique_ptr<Manager> NewManager(ManagerOptions options = {});

// The server-name rules (on the trimmed name): 1 to 40 characters, no control
// characters, none of \ / : * ? " < > |, not ".", "..", nor ending in a dot.
Status validateName(std::string_view name);

}  // namespace th::inst
