// Installing the voice-bridge mod into a server: the preview with its refusals, then
// the jar, the mod's configuration, the restart mark and the console line.
#include <algorithm>

#include "bridge/jar.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"

namespace th::musicshare {

namespace fs = std::filesystem;

// Plans and then performs putting the bridge jar into an instance's mods folder. PreviewInstall
// checks, in order, the instance, core support, the variant, the mods folder and that SVC is
// installed, and then works out which jars would be removed. InstallBridge reruns that preview and
// stops at its first refusal. Otherwise it writes the jar and the bridge configuration, marks a
// restart if the server is running, and logs the outcome. An empty variant means "main" in both.
Result<InstallPreview> Service::PreviewInstall(const std::string& inst,
                                               const std::string& variant_in) {
  const std::string variant = variant_in.empty() ? "main" : variant_in;
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  if (auto [ok, reason] = supportOf(info->Core, info->MC); !ok) return errorf(400, "{}", reason);
  auto row = bridge::jarFile(variant);
  if (!row) {
    return errorf(400, "加载方式只能是 main（默认）或 javafml（备用）");
  }
  const fs::path server = info->Dir;
  auto status = bridge::InspectJar(server / "mods");
  if (!status) return wrapf(500, status.error(), "读取 mods 文件夹失败：{}", status.error());
  if (!detectSVC(server).installed) {
    return errorf(400, "先装 Simple Voice Chat。桥接模组需要它。没装的话服务器起不来。");
  }
  InstallPreview p{.Current = *status,
                   .File = row->installed,
                   .Remove = status->others,
                   .Running = info->Status != "stopped",
                   .Status = info->Status};
  // A bridge jar that is installed but differs from the target file is removed as well. For
  // example, with A installed and B as the target, A joins Remove; with B already installed,
  // nothing is added.
  if (!status->file.empty() && status->file != p.File) p.Remove.push_back(status->file);
  std::sort(p.Remove.begin(), p.Remove.end());
  p.Noop = status->file == p.File && p.Remove.empty();
  // A running server keeps its jars in use, so any replacement or deletion is refused. Adding a
  // jar when none is installed is still allowed while it runs.
  if (p.Running && !p.Remove.empty()) {
    return errorf(409, "服务器运行中不能替换已经装着的桥接模组（文件被服务器占用）：先停服再安装");
  }
  return p;
}

Result<InstallResult> Service::InstallBridge(const std::string& inst,
                                             const std::string& variant_in) {
  const std::string variant = variant_in.empty() ? "main" : variant_in;
  auto plan = PreviewInstall(inst, variant);
  if (!plan) return plan.error();
  // Running with nothing to change returns the current state without touching files, restart marks
  // or the log.
  if (plan->Running && plan->Noop) return InstallResult{.status = plan->Current};
  // Info is fetched again because the preview carries no directory.
  auto info = d.instances->Info(inst);
  if (!info) return withCode(404, info.error());
  const fs::path server = info->Dir;
  auto installed = bridge::InstallJar(server / "mods", variant);
  if (!installed) return wrapf(500, installed.error(), "{}", installed.error());
  auto cfg = bridge::EnsureConfig(server, std::nullopt, portsInUse(inst));
  if (!cfg) return wrapf(500, cfg.error(), "写桥接模组的配置失败：{}", cfg.error());
  InstallResult r{
      .status = installed->status, .removed = installed->removed, .restart = plan->Running};
  if (plan->Running) markRestart(inst, kMarkBridge);
  log(inst, "已安装桥接模组 {}{}", plan->File, plan->Running ? "，重启服务器后生效" : "");
  return r;
}

}  // namespace th::musicshare
