/*
 * Opens a fresh util::AtomicTempPath name beside the target exclusively, without following a final
 * link, and draws another name while one is taken. It then gives the file the target's permission
 * bits when the target exists. Any failure clears the path and returns minus the errno.
 */
#include "zip/temp_beside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/files.h"

namespace th::zip {

namespace fs = std::filesystem;

namespace {

// Names tried before giving up on a name that is taken.
constexpr int kNameTries = 8;

}  // namespace

int CreateTempBeside(const fs::path& target, fs::path* temp) {
  struct stat st;
  const bool replaces = ::stat(target.c_str(), &st) == 0;
  for (int i = 0;; ++i) {
    *temp = util::AtomicTempPath(target);
    const int fd =
        ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST && i + 1 < kNameTries) continue;
    if (fd < 0) {
      const int err = errno;
      temp->clear();
      return -err;
    }
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, not the file type.
    if (replaces && ::fchmod(fd, st.st_mode & 07777) != 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(temp->c_str());
      temp->clear();
      return -err;
    }
    return fd;
  }
}

}  // namespace th::zip
