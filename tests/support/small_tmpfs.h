// SmallTmpfs: a tiny tmpfs mounted on a temporary folder for as long as the object
// lives, so that a test can fill a disk for real. Mounting needs the right to mount
// (root in most containers); where the machine does not allow it, ok() is false and
// the test skips itself:
//
//   th::testsupport::SmallTmpfs disk(256 * 1024);
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   disk.Fill();  // nothing more fits
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace th::testsupport {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(size_t bytes) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Writes a filler file until the disk is full.
  void Fill() {
    int fd = ::open((dir_.path() / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char> block(4096, 'x');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    for (size_t n = 1; fd >= 0 && ::write(fd, block.data(), 1) > 0; ++n) {
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  ScopedTempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace th::testsupport
