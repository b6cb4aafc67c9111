#include "inst/instance.h"

#include <fmt/format.h>

#include "inst/port.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

Instance::Instance(Settings settings, std::string dir, const util::Clock& clock)
    : Settings(std::move(settings)),
      Dir(std::move(dir)),
      Console(procutil::NewConsole()),
      clock_(clock) {}

std::string Instance::Status() const {
  std::lock_guard lock(procMu);
  return state.empty() ? "stopped" : state;
}

int Instance::Port() const { return ServerPort(Dir); }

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

th::Status saveInstance(const Instance& in) {
  std::string data = EncodeSettings(in);
  fs::path dir(in.Dir);
  fs::path tmp = dir / "instance.json.tmp";
  if (th::Status s = util::WriteFile(tmp, data, 0644); !s) return s;
  std::error_code ec;
  fs::rename(tmp, dir / "instance.json", ec);
  if (ec) {
    return Error(fmt::format("rename {} {}: {}", tmp.string(), (dir / "instance.json").string(),
                             ec.message()));
  }
  return Ok();
}

}  // namespace th::inst
