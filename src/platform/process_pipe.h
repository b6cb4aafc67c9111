// File-descriptor helpers shared by the child-process code: an owning descriptor, pipes
// and /dev/null opened close-on-exec, and a write that never raises SIGPIPE.
//
// Used by process.cpp and process_job.cpp only; any thread may call these.
#pragma once

#include <string_view>

namespace th::platform {

// Owns one file descriptor (-1 = none) and closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();
  void Reset();

 private:
  int fd_ = -1;
};

// A pipe with both ends close-on-exec. False (errno set) on failure.
bool MakePipe(Fd* read_end, Fd* write_end);
// /dev/null for reading and writing, close-on-exec.
Fd OpenDevNull();
// Writes all of `data`, retrying short writes and EINTR. A reader that went away gives
// false with errno EPIPE; SIGPIPE is neither delivered nor left pending for this thread.
bool WriteAllNoSigpipe(int fd, std::string_view data);

}  // namespace th::platform
