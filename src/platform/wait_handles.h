// Things a thread can wait on together with its other work, each a file descriptor
// that becomes readable: a stop signal that any thread may raise, and the end of another
// process. A waiting loop puts their fds into its poll set.
//
// WakeEvent may be raised from any thread; ProcessWatch is read by its owner only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "util/result.h"

namespace th::platform {

// A manual-reset signal over an eventfd: once raised it stays readable.
class WakeEvent {
 public:
  // Fails with the system's reason when no eventfd can be made.
  static Result<std::unique_ptr<WakeEvent>> Create();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Raises the signal; raising it again changes nothing.
  void Raise();
  bool Raised() const;
  // Readable once raised; valid as long as the object lives.
  int fd() const { return fd_; }

 private:
  explicit WakeEvent(int fd) : fd_(fd) {}
  int fd_;
};

// The cause of ProcessWatch::Open's failure for a process id that names no process.
extern const Error ErrNoSuchProcess;

// Notice of one process's end through a pidfd (readable once the process has exited).
// Where the kernel has no pidfd (before 5.3) `fd()` is -1 and Exited() looks at /proc.
class ProcessWatch {
 public:
  // Fails with the system's text; wraps ErrNoSuchProcess when no process has that id.
  static Result<std::unique_ptr<ProcessWatch>> Open(pid_t pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  int fd() const { return fd_; }
  // True once the process has ended (a zombie counts as ended).
  bool Exited() const;

 private:
  ProcessWatch(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_;
  int fd_;
};

// Waits until one of `fds` (entries of -1 are skipped) is readable or `timeout_ms` has
// passed. Returns the index of the first readable fd, -1 on time-out; an interrupted
// wait counts as a time-out.
int WaitReadable(const int* fds, int count, int timeout_ms);

// Gives the calling thread the round-robin real-time class at a low priority, as audio
// threads of this platform do. Fails with the system's reason (often a missing
// privilege); callers go on at normal priority.
Status RaiseThreadToRealtime();

}  // namespace th::platform
