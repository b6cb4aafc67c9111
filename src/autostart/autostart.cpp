#include "autostart/autostart.h"

#include "platform/autostart_entry.h"
#include "platform/system_info.h"
#include "util/text.h"

namespace th::autostart {

namespace {

// The entry's file name (without ".desktop"): the value name in lower case.
std::string EntryID(std::string_view name) { return util::ToLowerASCII(name); }

}  // namespace

Autostart::Autostart(std::string dir, std::function<Result<std::string>()> exe)
    : dir_(std::move(dir)), exe_(std::move(exe)) {}

bool Autostart::Enabled() const {
  std::string command = platform::ReadAutostartCommand(dir_, EntryID(kValueName));
  return !util::TrimSpace(command).empty();
}

Status Autostart::Set(bool on) const {
  if (dir_.empty()) return Error("找不到用户的配置文件夹（HOME 未设置）");
  if (!on) {
    // Off means "no entry": a removal that fails leaves nothing the caller could mend.
    (void)platform::RemoveAutostartEntry(dir_, EntryID(kValueName));
    return Ok();
  }
  auto exe = exe_();
  if (!exe) return exe.error();
  return platform::WriteAutostartEntry(dir_, EntryID(kValueName), kValueName, CommandFor(*exe));
}

Status Autostart::RemoveLegacy() const {
  return platform::RemoveAutostartEntry(dir_, EntryID(kLegacyValueName));
}

std::string Autostart::CommandFor(const std::string& exe) {
  return platform::DesktopExecQuote(exe) + " -minimized";
}

Autostart Default() { return Autostart(platform::AutostartDir(), platform::ExecutablePath); }

bool Enabled() { return Default().Enabled(); }
Status Set(bool on) { return Default().Set(on); }
Status RemoveLegacy() { return Default().RemoveLegacy(); }

}  // namespace th::autostart
