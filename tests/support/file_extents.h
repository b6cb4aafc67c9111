// How a file lies on disk: its extent records (as `filefrag` counts them) and its holes.
//
//   int n = th::testsupport::ExtentCount(path);   // -1 where the file system cannot say
//   auto holes = th::testsupport::Holes(path);    // {{at, end}, ...}, the hole at the end too
#pragma once

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

namespace th::testsupport {

// The file's extent records once its delayed writes are placed; -1 when not known.
inline int ExtentCount(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  fiemap map{};
  map.fm_length = FIEMAP_MAX_OFFSET;
  map.fm_flags = FIEMAP_FLAG_SYNC;
  map.fm_extent_count = 0;  // count only
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, &map);
  ::close(fd);
  return rc == 0 ? static_cast<int>(map.fm_mapped_extents) : -1;
}

// The file's holes as the file system reports them, each [at, end).
inline std::vector<std::pair<uint64_t, uint64_t>> Holes(const std::filesystem::path& path) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  for (off_t at = 0; at < size;) {
    const off_t hole = ::lseek(fd, at, SEEK_HOLE);
    if (hole < 0 || hole >= size) break;
    off_t data = ::lseek(fd, hole, SEEK_DATA);
    if (data < 0) data = size;  // a hole to the end
    out.emplace_back(hole, data);
    at = data;
  }
  ::close(fd);
  return out;
}

}  // namespace th::testsupport
