// One server folder that the application manages: its settings (the Instance's own
// fields), the folder, the console buffer and the run state of its child process.
//
// Ownership: the Manager owns every Instance (shared with callers through
// std::shared_ptr); each Instance owns its console for its whole life, across runs.
// `Name`, `Dir` and `Console` never change and are read without a lock.
//
// Locks: `procMu` (the instance lock) guards the settings while they change and the run
// fields (`proc`, `state`, `userStop`, `startedAt`, `crashCount`, `runGen`); `onlineMu`
// guards `online` alone. When both are needed `procMu` is taken first. Other threads
// read through the views below, which copy under the lock they name. Only the process
// lifecycle writes the run fields; every change of what the server list shows calls
// ListChanged after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "inst/listed_props.h"
#include "inst/settings.h"
#include "util/clock.h"

namespace th::procutil {
class Console;
}
namespace th::platform {
class Process;
}

namespace th::inst {

// One running child process.
struct proc {
  std::shared_ptr<platform::Process> cmd;  // the started child with its pipes
  std::mutex inMu;                         // serialises writes to the child's input
  std::atomic<bool> endedAtLimit{false};   // the stop watcher killed it after the stop limit
};

struct MemView {
  int64_t XmxMB = 0;
  int64_t XmsMB = 0;
  std::string ConsoleEncoding;
};
struct JavaView {
  int64_t JavaMajor = 0;
  std::string JavaPath;
};

class Instance : public Settings {
 public:
  // A new instance with an empty console and no run yet. `clock` must outlive it.
  Instance(Settings settings, std::string dir, const util::Clock& clock = util::WallClock());
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  const std::string Dir;  // the server folder as found or given; not made canonical
  const std::shared_ptr<procutil::Console> Console;

  // ---- Views (each copies under the lock it names) ----

  // procMu: the run state; "stopped" before the first start.
  std::string Status() const;
  // No lock: the game port from "server.properties" (25565 by default).
  int Port() const;
  // What the server list shows of "server.properties", from memory unless the file
  // changed (listed_props.h).
  ListedProps ShownProps() const;
  ListedProps ShownProps(uint64_t* generation) const;  // with the values' generation
  // onlineMu: the players online now, in ascending byte order; their number.
  std::vector<std::string> OnlinePlayers() const;
  int OnlineCount() const;
  // procMu: whole seconds since the start while "running", else 0.
  int64_t UptimeSec() const;
  // procMu: when the current or last run started (the clock's epoch before any).
  util::SysTime LastStart() const;
  // procMu: the child's process id, 0 without one.
  int PID() const;
  MemView MemSnapshot() const;
  JavaView JavaSnapshot() const;
  inst::Policies PoliciesSnapshot() const;
  std::vector<std::string> ExtraJVMSnapshot() const;
  std::string consoleEnc() const;
  // procMu: a copy of the whole settings record.
  Settings SettingsSnapshot() const;

  // ---- The server list's view ----

  // The generation of the shown properties that ShownProps would give now (no copy).
  uint64_t ShownPropsGeneration() const;
  // No lock: the version of what the server list shows of the instance apart from the
  // shown properties (which have their generation) and the uptime (which follows the
  // clock): it moves on after every change of the settings, the run state, the start
  // time or the players online, so that a list can tell without a lock whether the row
  // it wrote before still holds. Read it before the values it stands for.
  uint64_t ListVersion() const { return list_version_.load(std::memory_order_acquire); }
  // Moves ListVersion on; whoever changes one of those fields calls it after the change,
  // under the lock of the change.
  void ListChanged() { list_version_.fetch_add(1, std::memory_order_acq_rel); }
  // No lock: whole seconds from `started` to now (0 when `started` lies ahead); what
  // UptimeSec gives while running since then.
  int64_t SecondsSince(util::SysTime started) const;

  // REQUIRES: procMu held. Puts `next` in force as the settings (ListChanged); every
  // change of the settings of a listed instance goes through here.
  void ReplaceSettings(Settings next);

  // ---- Run fields (package-internal: the lifecycle writes them under procMu) ----
  mutable std::mutex procMu;
  std::shared_ptr<inst::proc> proc;
  std::string state;  // "", "starting", "running", "stopping", "stopped"
  bool userStop = false;
  util::SysTime startedAt{};
  int64_t crashCount = 0;
  int64_t runGen = 0;

  mutable std::mutex onlineMu;
  std::set<std::string> online;

 private:
  int64_t uptimeLocked() const;  // REQUIRES: procMu held

  const util::Clock& clock_;
  const std::filesystem::path props_file_;  // "server.properties" in Dir, made once
  mutable ListedPropsCache shown_props_;
  std::atomic<uint64_t> list_version_{1};
};

// Writes `s` whole as the "instance.json" of `dir` (mode 0644, util::WriteFileAtomic
// under the file's lock). A failed write leaves the old file and no temporary file.
th::Status saveSettings(const Settings& s, const std::filesystem::path& dir);
// saveSettings of the instance's own settings and folder.
// REQUIRES: procMu held when the settings could change meanwhile.
th::Status saveInstance(const Instance& in);

}  // namespace th::inst
