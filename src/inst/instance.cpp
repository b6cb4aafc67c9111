#include "inst/instance.h"

#include <fmt/format.h>

#include "inst/port.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/file_lock.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

Instance::Instance(Settings settings, std::string dir, const util::Clock& clock)
    : Settings(std::move(settings)),
      Dir(std::move(dir)),
      Console(procutil::NewConsole()),
      clock_(clock),
      props_file_(fs::path(Dir) / "server.properties") {}

std::string Instance::Status() const {
  std::lock_guard lock(procMu);
  return state.empty() ? "stopped" : state;
}

int Instance::Port() const { return ServerPort(Dir); }

ListedProps Instance::ShownProps() const { return shown_props_.Get(props_file_); }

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
  if (state != "running" || startedAt == util::SysTime{}) return 0;
  auto d = clock_.Now() - startedAt;
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

util::SysTime Instance::LastStart() const {
  std::lock_guard lock(procMu);
  return startedAt;
}

int Instance::PID() const {
  std::lock_guard lock(procMu);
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
  return static_cast<const Settings&>(*this);
}

th::Status saveSettings(const Settings& s, const fs::path& dir) {
  const fs::path file = dir / "instance.json";
  util::FileLock lock(file);
  Status st = util::WriteFileAtomic(file, EncodeSettings(s), 0644);
  if (!st) return Error::Wrap("保存服务器设置失败: " + st.error().message(), st.error());
  return Ok();
}

th::Status saveInstance(const Instance& in) { return saveSettings(in, in.Dir); }

}  // namespace th::inst
