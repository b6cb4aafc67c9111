/*
 * File reading and writing through POSIX calls, with close-on-exec on every descriptor and with
 * reads and writes that a signal interrupts retried. Failures become Errors that name the file the
 * user sees. WriteFileAtomic runs WriteNew on a random temporary, then renames it over the target
 * and syncs the folder; IsAtomicTemp and SweepAtomicTemps recognise and remove temporaries left
 * behind. A process-wide counter rises with each write so that caches notice the program's own
 * changes.
 */
#include "util/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

namespace th::util {

std::string ErrnoText(int err) { return std::strerror(err); }

const Error ErrNotExist = Error::Fixed("文件不存在");

namespace {

// The texts of every read and write error here: what could not be done to which file,
// then the system's reason.
Error ReadError(const fs::path& path, int err) {
  return Error(fmt::format("没能读取 {}：{}", path.string(), ErrnoText(err)));
}

Error SaveError(const fs::path& path, int err) {
  return Error(fmt::format("没能保存 {}：{}", path.string(), ErrnoText(err)));
}

}  // namespace

Result<std::string> ReadFile(const fs::path& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    Error e = ReadError(path, err);
    // Same text, but Is(ErrNotExist) now holds.
    if (err == ENOENT) return Error::Wrap(e.message(), ErrNotExist);
    return e;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return ReadError(path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so at most one 64 KiB buffer beyond max_bytes is read before
    // refusing; a max_bytes of 0 refuses any non-empty file.
    if (out.size() > max_bytes) {
      ::close(fd);
      return Error(fmt::format("{} 太大（超过 {} 字节）", path.string(), max_bytes));
    }
  }
  ::close(fd);
  return out;
}

namespace {

// `shown` is the file the user asked to save, which a temporary stands in for.
Status WriteAll(int fd, std::string_view data, const fs::path& shown) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SaveError(shown, errno);
    }
    // A short write leaves the rest in `data` for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Status CopyFile(const fs::path& from, const fs::path& to) {
  // std::filesystem::copy_file opens both files without close-on-exec: a program started
  // meanwhile by another thread would keep them open.
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return ReadError(from, errno);
  struct stat st {};
  int err = ::fstat(in, &st) != 0 ? errno : 0;
  // Only regular files are copied: a folder reports EISDIR and any other kind reports EINVAL.
  // O_NONBLOCK keeps the open of a fifo from blocking.
  if (err == 0 && !S_ISREG(st.st_mode)) err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (err != 0) {
    ::close(in);
    return ReadError(from, err);
  }
  // The source's permission bits apply only when `to` is created; an existing file keeps its mode
  // and is truncated.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    err = errno;
    ::close(in);
    return SaveError(to, err);
  }
  Status s = Ok();
  std::vector<char> buf(256 * 1024);
  while (s.ok()) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) s = ReadError(from, errno);
    // n == 0 is the end of the file; a read error also leaves the loop, with s holding it.
    if (n <= 0) break;
    s = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), to);
  }
  ::close(in);
  // A close failure counts only when nothing failed before, so the first error is the one
  // returned.
  if (::close(out) != 0 && s.ok()) s = SaveError(to, errno);
  return s;
}

namespace {

std::atomic<uint64_t> g_files_written{0};

}  // namespace

uint64_t FilesWritten() { return g_files_written.load(std::memory_order_acquire); }

Status WriteFile(const fs::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SaveError(path, errno);
  Status s = WriteAll(fd, data, path);
  if (::close(fd) != 0 && s.ok()) s = SaveError(path, errno);
  // Counted on failure too, since O_TRUNC has already changed the file by then.
  g_files_written.fetch_add(1, std::memory_order_release);
  return s;
}

namespace {

Status WriteNew(const fs::path& path, std::string_view data, unsigned mode, const fs::path& shown) {
  // O_EXCL fails on any existing name and O_NOFOLLOW on a link, so an existing file or link at
  // that name is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SaveError(shown, errno);
  Status s = WriteAll(fd, data, shown);
  // fchmod sets `mode` exactly, because the mode given to open is reduced by the process umask.
  if (s.ok() && ::fchmod(fd, mode) != 0) s = SaveError(shown, errno);
  if (s.ok() && ::fsync(fd) != 0) s = SaveError(shown, errno);
  if (::close(fd) != 0 && s.ok()) s = SaveError(shown, errno);
  // Removing is safe only because O_EXCL ensured this call created the file.
  if (!s.ok()) ::unlink(path.c_str());
  g_files_written.fetch_add(1, std::memory_order_release);
  return s;
}

}  // namespace

Status WriteNewFile(const fs::path& path, std::string_view data, unsigned mode) {
  return WriteNew(path, data, mode, path);
}

void SyncDir(const fs::path& dir) {
  // An empty folder, which parent_path() gives for a bare file name, means the current folder.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

fs::path AtomicTempPath(const fs::path& path) {
  // One generator per thread, seeded once, needs no lock. Sixty-four random bits make clashes
  // unlikely, and WriteNew's O_EXCL refuses any that happen.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += fmt::format("{}{:016x}", kAtomicTempMark, rng());
  return tmp;
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode) {
  const fs::path tmp = AtomicTempPath(path);
  if (Status s = WriteNew(tmp, data, mode, path); !s) return s;
  // rename replaces the target in one step, so readers see the old content or the new, never a
  // mix.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SaveError(path, errno);
    ::unlink(tmp.c_str());
    return e;
  }
  g_files_written.fetch_add(1, std::memory_order_release);
  // The rename itself reaches the disk only with its folder.
  SyncDir(path.parent_path());
  return Ok();
}

bool IsAtomicTemp(std::string_view name) {
  size_t at = name.rfind(kAtomicTempMark);
  // at == 0 would leave no target name before the mark.
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view hex = name.substr(at + kAtomicTempMark.size());
  // Earlier versions wrote the number without leading zeros.
  if (hex.empty() || hex.size() > 16) return false;
  // "a.tmp-00ab" passes; an upper-case digit or any other character fails.
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int SweepAtomicTemps(const fs::path& dir, std::initializer_list<std::string_view> targets) {
  int removed = 0;
  std::error_code ec;
  // A folder that cannot be read, or a failed step, ends the sweep quietly with the count so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsAtomicTemp(name)) continue;
    // The target is everything before the last mark and must equal one of `targets` exactly.
    std::string_view target = std::string_view(name).substr(0, name.rfind(kAtomicTempMark));
    bool ours = false;
    for (std::string_view t : targets) ours = ours || t == target;
    std::error_code sec;
    // symlink_status does not follow links, so only regular files are removed and a link with such
    // a name stays.
    if (!ours || it->symlink_status(sec).type() != fs::file_type::regular) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

Result<std::string> KeepBadFile(const fs::path& path, SysTime now) {
  const std::string base = path.string() + ".bad-" + FormatLocal(now, "%Y%m%d-%H%M%S");
  // Names tried in turn: base, base-2, base-3 and so on, up to 1000.
  for (int n = 1; n <= 1000; ++n) {
    std::string target = n == 1 ? base : fmt::format("{}-{}", base, n);
    // link() never replaces an existing name, so a copy kept earlier stays.
    if (::link(path.c_str(), target.c_str()) == 0) {
      ::unlink(path.c_str());
      return target;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: rename onto a name that is free right now.
    struct stat st;
    // lstat also sees a dangling link, so that name is skipped too.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return Error(fmt::format("rename {} {}: {}", path.string(), target, ErrnoText(errno)));
  }
  return Error(fmt::format("{} 的损坏副本太多了", path.string()));
}

std::string CleanPath(std::string_view path) {
  // "a/./b/../c/" gives "a/c", "/../x" gives "/x", "../../a" stays as it is, and "" and "a/.."
  // give ".".
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels only a real name. In a relative path a leading ".." is kept, since nothing
      // before it can cancel it; at the root it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Only a relative path that cleans to nothing is empty here; a rooted one is at least "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace th::util
