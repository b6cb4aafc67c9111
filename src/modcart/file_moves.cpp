/*
 * Moves, copies and places jar files so that an existing destination is never replaced, and names
 * folders for messages. copyFile is the byte-level fallback moveFile uses when rename fails, and
 * it returns the SHA-1 of what it wrote. placeNoReplace tries a hard link first and falls back to
 * a no-replace rename.
 */
#include "modcart/file_moves.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "modcart/records.h"
#include "util/crypto.h"

namespace th::modcart {

Status moveFile(const std::string& from, const std::string& to) {
  // rename works only within one file system; any rename failure, not only a cross-device one,
  // falls back to copying.
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  auto copied = copyFile(from, to);
  if (!copied) {
    ::unlink(to.c_str());
    return copied.error();
  }
  ::unlink(from.c_str());
  return Ok();
}

Result<std::string> copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError("open", from, errno);
  // O_EXCL refuses an existing `to` and O_NOFOLLOW a symlink there, so the copy always starts a
  // new file.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return pathError("open", to, err);
  }
  util::Hasher sha1(util::Digest::kSHA1);
  std::string buf(256 * 1024, '\0');
  std::optional<Error> failure;
  while (!failure) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    // An interrupted read is retried instead of reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = pathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    sha1.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    // write may take fewer bytes than asked; the loop advances by what was written until the whole
    // chunk is out.
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = pathError("write", to, errno);
      } else {
        done += w;
      }
    }
  }
  ::close(in);
  // A jar cut short by a crash would break the server that loads it.
  if (!failure && ::fsync(out) != 0) failure = pathError("sync", to, errno);
  // A close error is reported only when nothing failed earlier, so the first cause wins.
  if (::close(out) != 0 && !failure) failure = pathError("close", to, errno);
  if (failure) return *failure;
  return sha1.Hex();
}

Result<bool> placeNoReplace(const std::string& from, const std::string& to) {
  // A hard link never replaces an existing name.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    // false means `to` did not exist: after the link both names point at the file, and dropping
    // `from` completes the move.
    return false;
  }
  if (errno == EEXIST) return true;
  struct stat st;
  // Any other link error with `to` now present still counts as already there.
  if (::lstat(to.c_str(), &st) == 0) return true;
  // A file system without hard links: a rename that refuses an existing target.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return false;
  }
  if (errno == EEXIST) return true;
  return pathError("rename", to, errno);
}

std::string lastElement(const std::string& folder) {
  namespace fs = std::filesystem;
  std::string name = fs::path(folder).lexically_normal().filename().string();
  // A path with a trailing separator has an empty filename: "/srv/a/mods/" keeps it after
  // normalising and yields "mods" from its parent.
  if (name.empty()) name = fs::path(folder).lexically_normal().parent_path().filename().string();
  return name;
}

}  // namespace th::modcart
