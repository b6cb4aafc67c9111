// The sweep of upload staging folders: uploads that nobody imported are removed after a
// day, but never a pack while an import task reads it (its upload may be older than a
// day when the import waited for the user).
#include <sys/stat.h>

#include <filesystem>

#include "transfer/import.h"

namespace th::transfer {

namespace fs = std::filesystem;

int sweepUploads(const std::string& folder, util::SysTime now) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  int removed = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const util::SysTime mtime = util::SysTime(std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - mtime <= std::chrono::hours(24) || PackInUse(path.string())) continue;
    std::error_code rm;
    if (fs::remove(path, rm)) ++removed;
  }
  return removed;
}

}  // namespace th::transfer
