// The atomic write of mod configuration files: a hidden temporary file beside the
// target, then a rename that is tried again a few times (a file another program holds
// open cannot be replaced at once on every system).
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>

#include "bridge/props.h"
#include "util/files.h"

namespace th::bridge {

namespace {

constexpr int kRenameAttempts = 6;
constexpr auto kRenameWait = std::chrono::milliseconds(50);

}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  namespace fs = std::filesystem;
  const fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errorf("创建文件夹 {} 失败：{}", dir.string(), ec.message());
  }
  static thread_local std::mt19937 rng{std::random_device{}()};
  const std::string name = path.filename().string();
  const fs::path tmp = dir / fmt::format(".{}.{}.tmp", name, rng());
  if (Status s = util::WriteNewFile(tmp, data, mode); !s) return s;
  int err = 0;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (std::rename(tmp.c_str(), path.c_str()) == 0) {
      util::SyncDir(dir);
      return Ok();
    }
    err = errno;
    if (attempt < kRenameAttempts) std::this_thread::sleep_for(kRenameWait);
  }
  std::error_code ec;
  fs::remove(tmp, ec);
  const std::string cause = util::ErrnoText(err);
  return Error::Wrap(fmt::format("写入 {} 失败：{}", name, cause), Error(cause));
}

}  // namespace th::bridge
