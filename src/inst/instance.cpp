/*
 * Implements the Instance views: run state and settings are copied under procMu and the online set
 * under onlineMu, so other threads never read a field halfway through a change. Port and the shown
 * properties come from the server folder without a lock, the latter through a cache keyed by a
 * path fixed at construction. Uptime depends on the injected clock. Settings are replaced as a
 * whole record and saved by writing "instance.json" whole under a file lock.
 */
#include "inst/instance.h"

#include <fmt/format.h>

#include "inst/port.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/file_lock.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

// props_file_ is built from the already initialised Dir; members initialise in declaration order,
// so this works only while Dir is declared before props_file_.
Instance::Instance(Settings settings, std::string dir, const util::Clock& clock)
    : Settings(std::move(settings)),
      Dir(std::move(dir)),
      Console(procutil::NewConsole()),
      clock_(clock),
      props_file_(fs::path(Dir) / "server.properties") {}

std::string Instance::Status() const {
  std::lock_guard lock(procMu);
  // An empty state means no run was ever started, which is reported as "stopped".
  return state.empty() ? "stopped" : state;
}

int Instance::Port() const { return ServerPort(Dir); }

ListedProps Instance::ShownProps() const { return shown_props_.Get(props_file_); }

ListedProps Instance::ShownProps(uint64_t* generation) const {
  return shown_props_.Get(props_file_, generation);
}

std::vector<std::string> Instance::OnlinePlayers() const {
  std::lock_guard lock(onlineMu);
  return {online.begin(), online.end()};  // std::set keeps byte order
}

int Instance::OnlineCount() const {
  std::lock_guard lock(onlineMu);
  return static_cast<int>(online.size());
}

int64_t Instance::UptimeSec() const {
  std::lock_guard lock(procMu);
  return uptimeLocked();
}

int64_t Instance::uptimeLocked() const {
  // The default SysTime means no start was recorded; "starting" and "stopping" also give 0.
  if (state != "running" || startedAt == util::SysTime{}) return 0;
  return SecondsSince(startedAt);
}

int64_t Instance::SecondsSince(util::SysTime started) const {
  auto d = clock_.Now() - started;
  // A clock that went back, or a start that lies ahead, gives 0 rather than a negative count;
  // duration_cast truncates, so 1.9 s reads as 1.
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

util::SysTime Instance::LastStart() const {
  std::lock_guard lock(procMu);
  return startedAt;
}

int Instance::PID() const {
  std::lock_guard lock(procMu);
  // Either the record or its process may be absent, and either case gives 0.
  return proc && proc->cmd ? static_cast<int>(proc->cmd->pid()) : 0;
}

MemView Instance::MemSnapshot() const {
  std::lock_guard lock(procMu);
  return {XmxMB, XmsMB, ConsoleEncoding};
}

JavaView Instance::JavaSnapshot() const {
  std::lock_guard lock(procMu);
  return {JavaMajor, JavaPath};
}

inst::Policies Instance::PoliciesSnapshot() const {
  std::lock_guard lock(procMu);
  return Policies;
}

std::vector<std::string> Instance::ExtraJVMSnapshot() const {
  std::lock_guard lock(procMu);
  return ExtraJVM;
}

std::string Instance::consoleEnc() const {
  std::lock_guard lock(procMu);
  return ConsoleEncoding;
}

Settings Instance::SettingsSnapshot() const {
  std::lock_guard lock(procMu);
  // The cast copies only the Settings base, never the run fields or the mutexes.
  return static_cast<const Settings&>(*this);
}

uint64_t Instance::ShownPropsGeneration() const { return shown_props_.Generation(props_file_); }

void Instance::ReplaceSettings(Settings next) {
  // Only the base part is assigned; the version moves on after the new values are in place, so a
  // reader that took the version first sees a change.
  static_cast<Settings&>(*this) = std::move(next);
  ListChanged();
}

th::Status saveSettings(const Settings& s, const fs::path& dir) {
  const fs::path file = dir / "instance.json";
  // The lock is held until return, across the whole write.
  util::FileLock lock(file);
  Status st = util::WriteFileAtomic(file, EncodeSettings(s), 0644);
  // The original error is kept inside the wrapped one.
  if (!st) return Error::Wrap("保存服务器设置失败: " + st.error().message(), st.error());
  return Ok();
}

// An Instance is a Settings, so only its base record is encoded.
th::Status saveInstance(const Instance& in) { return saveSettings(in, in.Dir); }

}  // namespace th::inst
