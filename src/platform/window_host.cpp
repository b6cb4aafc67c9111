/*
 * Chooses the window host at start-up. It uses the module beside the executable when that file
 * exists, loads, exports the entry and accepts this program's stamp; otherwise it returns a host
 * whose Run answers false, and the caller opens the browser.
 */
#include "platform/window_host.h"

#include <unistd.h>

#include "platform/shared_library.h"
#include "util/log.h"

namespace th::platform {

namespace {

class NoWindow final : public WindowHost {
 public:
  bool Run(const WindowStart& /*start*/) override { return false; }
};

}  // namespace

std::unique_ptr<WindowHost> NoWindowHost() { return std::make_unique<NoWindow>(); }

std::unique_ptr<WindowHost> LoadWindowHost() {
  Result<std::string> path = BesideExecutable(kWindowModule);
  // No module: this build has no window.
  if (!path || ::access(path->c_str(), F_OK) != 0) return NoWindowHost();
  Result<SharedLibrary> module = SharedLibrary::Open(*path);
  if (!module) {
    util::Logf("窗口模块不可用: {}", module.error().message());
    return NoWindowHost();
  }
  auto* entry = module->FindFunction<WindowModuleEntry>(kWindowModuleEntry);
  // The entry receives TH_WINDOW_STAMP and answers null on a mismatch; a missing symbol is treated
  // the same way.
  WindowHost* host = entry != nullptr ? entry(TH_WINDOW_STAMP) : nullptr;
  if (host == nullptr) {
    util::Logf("窗口模块不可用: {} 与本程序不配套", *path);
    return NoWindowHost();
  }
  return std::unique_ptr<WindowHost>(host);
}

}  // namespace th::platform
