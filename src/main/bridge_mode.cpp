#include "main/bridge_mode.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "app/paths.h"
#include "mcp/bridge/bridge.h"
#include "mcp/service.h"
#include "platform/seal.h"
#include "platform/signals.h"
#include "platform/system_info.h"
#include "secret/store.h"
#include "update/update.h"

namespace th::main {

namespace fs = std::filesystem;

void bridgeIdle() {}

Result<std::string> bridgeToken(const fs::path& data_root) {
  return secret::NewStore((data_root / "secrets.json").string()).Get(mcp::kTokenName);
}

int runMCPBridge() {
  platform::SetUpForOpeningOnly();
  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::fprintf(stderr, "Tarnhold MCP：找不到程序自己的路径：%s\n", exe.error().message().c_str());
    return 1;
  }
  const std::string base = fs::path(*exe).parent_path().string();
  // The running program keeps its files where the normal start put its data root; the
  // same rule finds them here, also for a program started from the temporary folder.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  const fs::path root = app::DataRootFor(base, platform::TempDir(), ec ? "" : cwd.string());
  bridgeIdle();
  // Standard output may close before the last answer is written.
  platform::IgnoreBrokenPipe();
  mcp::bridge::BridgeOptions o;
  o.Dir = mcp::DataDir(root);
  o.Base = base;
  o.In = STDIN_FILENO;
  o.Out = STDOUT_FILENO;
  o.Err = STDERR_FILENO;
  o.Token = [root] { return bridgeToken(root); };
  o.Version = std::string(update::kVersion);
  if (Status st = mcp::bridge::Bridge(std::stop_token(), std::move(o)); !st) {
    std::fprintf(stderr, "Tarnhold MCP：%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace th::main
