/*
 * Writes one archive entry into a server folder. The cleaned target must lie strictly below the
 * cleaned folder; the parent folders are then created, and the file is opened without following a
 * final link and filled from the reader in 64 KiB chunks until Read returns 0.
 */
#include "modpack/import_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "util/files.h"

namespace th::modpack {

namespace fs = std::filesystem;

Status writeEntryFile(const std::string& dir, const std::string& rel, EntryReader& content) {
  const std::string root = util::CleanPath(dir);
  const std::string target = util::CleanPath(root + "/" + rel);
  // Example: dir "/s" with rel "../x" cleans to "/x" and is refused, as is a rel that cleans to
  // the folder itself.
  if (target == root || !target.starts_with(root + "/")) {
    return Errorf("整合包内含非法路径: {}", rel);
  }
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec)
    return Errorf("创建文件夹 {} 失败: {}", fs::path(target).parent_path().string(), ec.message());
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Errorf("创建 {} 失败: {}", target, util::ErrnoText(errno));
  std::optional<Error> failure;
  char buf[64 << 10];
  while (!failure) {
    auto n = content.Read(buf, sizeof buf);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) break;
    for (size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf + off, *n - off);
      // A write cut short by a signal is retried from the same offset.
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = Errorf("写入 {} 失败: {}", target, util::ErrnoText(errno));
        break;
      }
      off += static_cast<size_t>(w);
    }
  }
  // A close error is reported only when the copy itself succeeded, so the first failure is the one
  // returned.
  if (::close(fd) != 0 && !failure)
    failure = Errorf("写入 {} 失败: {}", target, util::ErrnoText(errno));
  if (failure) return *failure;
  return Ok();
}

}  // namespace th::modpack
