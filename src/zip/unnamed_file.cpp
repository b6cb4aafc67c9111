/*
 * Makes files with no name: first O_TMPFILE in the given folder, else a mkostemp file in /tmp that
 * is unlinked at once. WriteFd loops until every byte is written, retrying EINTR and carrying on
 * after short writes.
 */
#include "zip/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace th::zip {

int UnnamedFile(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  char name[] = "/tmp/th-unnamed-XXXXXX";
  fd = ::mkostemp(name, O_CLOEXEC);
  if (fd >= 0) ::unlink(name);
  return fd;
}

int WriteFd(int fd, const char* p, size_t n) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace th::zip
