#include "util/flush_behind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/thread_start.h"

namespace th::util {

namespace {
// The written bytes are handed to the disk in steps of this size between commits.
constexpr int64_t kHandOver = 8 << 20;
}  // namespace

FlushBehind::FlushBehind(int fd, int64_t step) : fd_(fd), step_(step) {}

void FlushBehind::Wrote(int64_t end) {
  if (end <= end_) return;
  end_ = end;
  if (end_ - handed_ >= kHandOver) {
    // Only starts the writing; a failure shows in the next commit.
    ::sync_file_range(fd_, handed_, end_ - handed_, SYNC_FILE_RANGE_WRITE);
    handed_ = end_;
  }
  if (end_ - requested_ < step_) return;
  requested_ = end_;
  std::lock_guard lock(mu_);
  if (stop_) return;
  if (!thread_.joinable()) {
    Result<std::thread> t = StartThread([this] { Run(); });
    if (!t) {
      stop_ = true;  // no thread to be had: the final fsync does all the work
      return;
    }
    thread_ = std::move(*t);
  }
  want_ = true;
  wake_.notify_one();
}

void FlushBehind::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return want_ || stop_; });
    if (!want_) return;  // stopped, with no commit asked for
    want_ = false;
    lock.unlock();
    const int rc = ::fdatasync(fd_);
    const int err = rc == 0 ? 0 : errno;
    lock.lock();
    if (err != 0 && error_ == 0) error_ = err;
  }
}

int FlushBehind::Finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  return error_;
}

}  // namespace th::util
