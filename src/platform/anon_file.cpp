/*
 * Makes files with no name for holding data off the memory. Create first asks for an unnamed
 * O_TMPFILE, which can later be given a name; where the file system has no support, it creates a
 * randomly named file exclusively and removes its name at once, and such a file can never be
 * named. Write appends in a loop and counts the bytes in size_. LinkAs names the content through
 * the descriptor's /proc entry, and the destructor closes the descriptor.
 */
#include "platform/anon_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "util/crypto.h"
#include "util/files.h"

namespace th::platform {

Result<std::unique_ptr<AnonFile>> AnonFile::Create(const std::string& dir) {
  // O_TMPFILE takes the folder itself as the path; the file never has a name and gets mode 0600.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::unique_ptr<AnonFile>(new AnonFile(fd, true));
  const int err = errno;
  // File systems without unnamed files: a new file of our own, unlinked at once.
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    return Error(dir + ": " + util::ErrnoText(err));
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path = dir + "/.th-anon-" + util::RandomHex(8);
    // O_EXCL makes a name collision fail so another random name is tried, and O_NOFOLLOW refuses a
    // symbolic link at that name.
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Error(path + ": " + util::ErrnoText(errno));
    ::unlink(path.c_str());
    return std::unique_ptr<AnonFile>(new AnonFile(fd, false));
  }
  // Eight collisions in a row are reported as EEXIST.
  return Error(dir + ": " + util::ErrnoText(EEXIST));
}

AnonFile::~AnonFile() { ::close(fd_); }

Status AnonFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes while data remains is reported as ENOSPC, so the loop cannot spin.
    if (n <= 0) return Error(util::ErrnoText(n < 0 ? errno : ENOSPC));
    data.remove_prefix(static_cast<size_t>(n));
    size_ += static_cast<uint64_t>(n);
  }
  return Ok();
}

Result<bool> AnonFile::LinkAs(const std::string& path) const {
  // A fallback file has already lost its name, so it cannot be named again; the caller copies
  // instead.
  if (!linkable_) return false;
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  // AT_SYMLINK_FOLLOW makes linkat follow the /proc entry to the open file instead of linking the
  // entry itself.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  // Only an existing target is an error; any other failure returns false so the caller falls back
  // to copying.
  if (errno == EEXIST) return Error(path + ": " + util::ErrnoText(errno));
  return false;  // the copy meets any other reason again and reports it
}

}  // namespace th::platform
