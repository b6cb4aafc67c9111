#include "zip/pipe_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.h"

namespace th::zip {

// Reads up to `want` bytes of `fd` into `dst`; fewer where the file ends.
Result<size_t> ReadUpTo(int fd, size_t want, char* dst, const std::string& name) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, dst + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("读取 {} 失败: {}", name, util::ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Reads up to `want` bytes of `fd` into `buf`; fewer where the file ends.
Status ReadInto(int fd, size_t want, platform::SystemBuffer& buf, const std::string& name) {
  auto got = ReadUpTo(fd, want, buf.data(), name);
  if (!got) return got.error();
  buf.resize(*got);
  return Ok();
}

// Opens a listed file for reading. What lies at its path may have changed since it was
// listed: a FIFO would hold the open (without O_NONBLOCK) or the reads until a writer
// came, with the game's saving paused all the while, so whatever is not a regular file
// is refused.
Result<int> OpenListed(const std::filesystem::path& root, const PipeFile& f) {
  const std::filesystem::path path = root / f.name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Errorf("打开 {} 失败: {}", f.name, util::ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("读取 {} 失败: {}", f.name, util::ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("读取 {} 失败: 备份时它已不是普通文件", f.name);
  }
  return fd;
}

// Reads a whole file of at most `want` bytes into `dst`.
Result<size_t> ReadWhole(const std::filesystem::path& root, const PipeFile& f, size_t want,
                         char* dst) {
  auto opened = OpenListed(root, f);
  if (!opened) return opened.error();
  const int fd = *opened;
  auto got = ReadUpTo(fd, want, dst, f.name);
  ::close(fd);
  return got;
}

}  // namespace th::zip
