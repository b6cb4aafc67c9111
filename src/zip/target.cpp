#include "zip/target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/free_memory.h"
#include "platform/zip_lib.h"
#include "util/files.h"
#include "util/flush_behind.h"

namespace th::zip {

namespace fs = std::filesystem;

namespace {

// libzip hands over its output in pieces of a few KiB; they are written in larger ones.
// The buffer comes from the system and goes back with the target: from the C library, it
// and the smaller ones it grew through would stay in the writing thread's arena.
constexpr size_t kPendingBytes = 128 << 10;
// Fresh names tried when one is taken (by a temporary of an interrupted write).
constexpr int kNameTries = 8;

class FileTarget {
 public:
  explicit FileTarget(fs::path path) : path_(std::move(path)) {
    platform::LoadedZip().error_init(&error_);
  }
  ~FileTarget() {
    Discard();
    platform::LoadedZip().error_fini(&error_);
  }
  FileTarget(const FileTarget&) = delete;
  FileTarget& operator=(const FileTarget&) = delete;

  static zip_int64_t Callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* target = static_cast<FileTarget*>(user);
    if (cmd == ZIP_SOURCE_FREE) {
      delete target;
      return 0;
    }
    return target->Call(data, len, cmd);
  }

 private:
  zip_int64_t Call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    const platform::ZipLib& libzip = platform::LoadedZip();
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        // libzip writes only to a source that can be read and seeked as well; the read
        // side is never opened, as the target answers as a missing file.
        return libzip.source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_COMMIT_WRITE,
            ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
      case ZIP_SOURCE_STAT:
        // The way libzip learns that there is no archive to read: it starts an empty one.
        return Fail(ZIP_ER_READ, ENOENT);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_ERROR:
        return libzip.error_to_data(&error_, data, len);
      case ZIP_SOURCE_BEGIN_WRITE:
        return Begin();
      case ZIP_SOURCE_WRITE:
        return Write(static_cast<const char*>(data), static_cast<size_t>(len));
      case ZIP_SOURCE_SEEK_WRITE:
        return SeekWrite(data, len);
      case ZIP_SOURCE_TELL_WRITE:
        return at_;
      case ZIP_SOURCE_COMMIT_WRITE:
        return Commit();
      case ZIP_SOURCE_ROLLBACK_WRITE:
        Discard();
        return 0;
      case ZIP_SOURCE_REMOVE:
        if (::unlink(path_.c_str()) != 0) return Fail(ZIP_ER_REMOVE, errno);
        return 0;
      default:
        return Fail(ZIP_ER_OPNOTSUPP, 0);
    }
  }

  zip_int64_t Fail(int code, int system) {
    platform::LoadedZip().error_set(&error_, code, system);
    return -1;
  }

  zip_int64_t Begin() {
    const int fd = CreateTempBeside(path_, &temp_);
    if (fd < 0) return Fail(ZIP_ER_TMPOPEN, -fd);
    fd_ = fd;
    pending_ = platform::SystemBuffer(kPendingBytes);
    if (pending_.failed()) {
      Discard();
      return Fail(ZIP_ER_MEMORY, 0);
    }
    base_ = at_ = end_ = 0;
    flusher_.emplace(fd_);
    return 0;
  }

  // Writes at the position. libzip goes back to every entry's header once its data is
  // written: while the header is still among the pending bytes, that is a write in
  // memory, not two system calls each way.
  zip_int64_t Write(const char* data, size_t len) {
    if (pending_.capacity() == 0) return Fail(ZIP_ER_INTERNAL, 0);  // not begun
    for (size_t done = 0; done < len;) {
      const bool inside = at_ >= base_ && static_cast<size_t>(at_ - base_) <= pending_.size() &&
                          static_cast<size_t>(at_ - base_) < pending_.capacity();
      if (!inside && !Flush()) return -1;
      const size_t from = static_cast<size_t>(at_ - base_);
      const size_t k = std::min(len - done, pending_.capacity() - from);
      std::memcpy(pending_.data() + from, data + done, k);
      pending_.resize(std::max(pending_.size(), from + k));
      at_ += static_cast<zip_int64_t>(k);
      done += k;
    }
    return static_cast<zip_int64_t>(len);
  }

  // Writes the pending bytes where they belong; the next ones start at the position.
  bool Flush() {
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t n = ::pwrite(fd_, pending_.data() + done, pending_.size() - done,
                           static_cast<off_t>(base_ + static_cast<zip_int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Fail(ZIP_ER_WRITE, errno);
        return false;
      }
      done += static_cast<size_t>(n);
    }
    end_ = std::max(end_, base_ + static_cast<zip_int64_t>(pending_.size()));
    pending_.resize(0);
    base_ = at_;
    if (flusher_) flusher_->Wrote(end_);
    return true;
  }

  zip_int64_t SeekWrite(void* data, zip_uint64_t len) {
    if (len < sizeof(zip_source_args_seek_t)) return Fail(ZIP_ER_INVAL, 0);
    const auto* args = static_cast<const zip_source_args_seek_t*>(data);
    zip_int64_t from = 0;
    switch (args->whence) {
      case SEEK_SET:
        break;
      case SEEK_CUR:
        from = at_;
        break;
      case SEEK_END:
        from = std::max(end_, base_ + static_cast<zip_int64_t>(pending_.size()));
        break;
      default:
        return Fail(ZIP_ER_INVAL, 0);
    }
    if (args->offset < -from) return Fail(ZIP_ER_INVAL, 0);
    at_ = from + args->offset;
    return 0;
  }

  zip_int64_t Commit() {
    if (!Flush()) return -1;
    if (int err = flusher_ ? flusher_->Finish() : 0; err != 0) return Fail(ZIP_ER_WRITE, err);
    if (::fsync(fd_) != 0) return Fail(ZIP_ER_WRITE, errno);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return Fail(ZIP_ER_WRITE, errno);
    if (::rename(temp_.c_str(), path_.c_str()) != 0) return Fail(ZIP_ER_RENAME, errno);
    temp_.clear();
    // The rename reaches the disk with the folder.
    util::SyncDir(path_.parent_path());
    return 0;
  }

  // Drops what was written: the temporary goes, the target stays as it was.
  void Discard() {
    flusher_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    pending_ = {};
  }

  const fs::path path_;
  fs::path temp_;
  int fd_ = -1;
  // The pending bytes belong at base_ in the file; the next write goes to at_; the file
  // holds end_ bytes.
  zip_int64_t base_ = 0;
  zip_int64_t at_ = 0;
  zip_int64_t end_ = 0;
  std::optional<util::FlushBehind> flusher_;  // while fd_ is open
  platform::SystemBuffer pending_;
  zip_error_t error_;
};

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

Result<ZipPtr> CreateZip(const fs::path& path) {
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  const platform::ZipLib& libzip = **lib;
  zip_error_t error;
  libzip.error_init(&error);
  auto failed = [&] {
    Error e(libzip.error_strerror(&error));
    libzip.error_fini(&error);
    return e;
  };
  auto target = std::make_unique<FileTarget>(path);
  zip_source_t* src = libzip.source_function_create(&FileTarget::Callback, target.get(), &error);
  if (!src) return failed();
  target.release();  // the source frees it
  zip_t* z = libzip.open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!z) {
    libzip.source_free(src);
    return failed();
  }
  libzip.error_fini(&error);
  return ZipPtr(z);
}

}  // namespace th::zip
