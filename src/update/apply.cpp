// Apply: download the new executable beside the data, then hand over to the swap script.
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "app/paths.h"
#include "dl/fetch.h"
#include "platform/system_info.h"
#include "platform/update_script.h"
#include "platform/words.h"
#include "update/update.h"
#include "util/deadline.h"

namespace th::update {

// The two refusals come before any path lookup or download, so a release that cannot be verified
// against a published digest never reaches the network.
Status Updater::Apply(std::stop_token stop, const Release& release) const {
  if (release.AssetURL.empty())
    return Error(fmt::format("这个版本没有附带{}", platform::SystemWords().release_file));
  if (release.SHA256.empty()) {
    return Error("拿不到这个版本的 SHA256SUMS（文件没有，或下不下来）。没有这份校验，已取消更新。");
  }
  // The injected `executable` option wins over the platform lookup, and a failing lookup's error
  // is returned unchanged.
  auto exe = options_.executable ? options_.executable() : platform::ExecutablePath();
  if (!exe) return exe.error();

  const std::string root = options_.data_root.empty() ? app::DataDir() : options_.data_root;
  const std::string dest = (std::filesystem::path(root) / kNewFileName).string();
  // The deadline joins the caller's stop token with apply_limit, and Fetch gets the deadline's
  // token rather than `stop`, so the whole download is bounded in time.
  util::Deadline deadline(stop, options_.apply_limit);
  if (!deadline.started()) return deadline.started().error();
  dl::Request req{
      .URLs =
          options_.mirrors ? options_.mirrors(release.AssetURL) : dl::GHMirrors(release.AssetURL),
      .Dest = dest,
      .SHA256 = release.SHA256,
      .MinSize = kMinAssetSize,
      .Client = options_.client,
      .PauseUnit = options_.download_pause,
  };
  // Fetch writes to `dest` and checks SHA256 and MinSize; on failure the cause is wrapped, so
  // callers can still reach the original error.
  if (Status st = dl::Fetch(deadline.token(), nullptr, std::move(req)); !st) {
    return Error::Wrap(fmt::format("下载新版本失败: {}", st.error()), st.error());
  }
  // The swap gets this process's id so that the script can wait for it to exit before it replaces
  // `exe` with `new_exe`.
  SwapRequest swap{.data_root = root,
                   .exe = *exe,
                   .new_exe = dest,
                   .pid = long(::getpid()),
                   .restart = options_.restart};
  return options_.start_swap ? options_.start_swap(swap) : startSwap(swap);
}

Status startSwap(const SwapRequest& req) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Making the root absolute keeps the script path and working directory independent of the
  // current directory; a failure lands in `ec` instead of throwing.
  const fs::path root = fs::absolute(req.data_root, ec);
  return platform::StartUpdateScript({.script = (root / kScriptName).string(),
                                      .exe = req.exe,
                                      .new_exe = req.new_exe,
                                      .dir = root.string(),
                                      .pid = req.pid,
                                      .args = req.restart.args,
                                      .token = req.restart.token});
}

}  // namespace th::update
