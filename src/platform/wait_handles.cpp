/*
 * Wraps kernel descriptors that become readable on an event, so that a thread can poll them
 * alongside its other work: an eventfd that stays readable once raised, and a pidfd that becomes
 * readable when a process exits. WaitReadable is the shared poll step; Raised and Exited call it
 * with a zero time-out, so they return at once. Where pidfd_open is missing, ProcessWatch keeps an
 * fd of -1 and asks ProcessRunning instead, and WaitReadable skips such entries.
 * RaiseThreadToRealtime stands apart and changes only the calling thread's scheduling.
 */
#include "platform/wait_handles.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/process_tree.h"
#include "util/files.h"

namespace th::platform {

Result<std::unique_ptr<WakeEvent>> WakeEvent::Create() {
  // Non-blocking, so a write never stalls; close-on-exec keeps the descriptor out of programs
  // started later.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Error("eventfd: " + util::ErrnoText(errno));
  return std::unique_ptr<WakeEvent>(new WakeEvent(fd));
}

WakeEvent::~WakeEvent() { ::close(fd_); }

void WakeEvent::Raise() {
  // The counter only ever grows by one per call, far from its limit, and nothing reads
  // it down: the fd stays readable.
  uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool WakeEvent::Raised() const {
  int fds[1] = {fd_};
  return WaitReadable(fds, 1, 0) == 0;
}

const Error ErrNoSuchProcess = Error::Fixed("没有这个进程");

namespace {

Error PidfdError(int err) {
  std::string text = "pidfd_open: " + util::ErrnoText(err);
  return err == ESRCH ? Error::Wrap(text, ErrNoSuchProcess) : Error(text);
}

}  // namespace

Result<std::unique_ptr<ProcessWatch>> ProcessWatch::Open(pid_t pid) {
  // Ids of zero or below are refused as naming no process, with the same error as a missing one.
  if (pid <= 0) return PidfdError(ESRCH);
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfd_open gives a close-on-exec descriptor.
    return std::unique_ptr<ProcessWatch>(new ProcessWatch(pid, static_cast<int>(fd)));
  }
  int err = errno;
  // ENOSYS means the kernel has no pidfd_open. The process's existence is then checked once here,
  // and later through ProcessRunning on each Exited call.
  if (err == ENOSYS) {
    if (!ProcessRunning(pid)) return PidfdError(ESRCH);
    return std::unique_ptr<ProcessWatch>(new ProcessWatch(pid, -1));
  }
  return PidfdError(err);
}

ProcessWatch::~ProcessWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessWatch::Exited() const {
  if (fd_ < 0) return !ProcessRunning(pid_);
  int fds[1] = {fd_};
  return WaitReadable(fds, 1, 0) == 0;
}

int WaitReadable(const int* fds, int count, int timeout_ms) {
  std::vector<pollfd> set;
  std::vector<int> index;
  for (int i = 0; i < count; ++i) {
    if (fds[i] < 0) continue;
    set.push_back(pollfd{fds[i], POLLIN, 0});
    index.push_back(i);
  }
  int n = ::poll(set.data(), set.size(), timeout_ms);
  // A poll error, including an interrupted wait, returns -1 just like a time-out. When every entry
  // is -1 the set is empty and poll only waits out the time-out.
  if (n <= 0) return -1;
  for (size_t i = 0; i < set.size(); ++i) {
    if (set[i].revents != 0) return index[i];
  }
  return -1;
}

Status RaiseThreadToRealtime() {
  sched_param param{};
  // Four steps above the lowest round-robin priority.
  param.sched_priority = sched_get_priority_min(SCHED_RR) + 4;
  int err = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
  if (err != 0) return Error("pthread_setschedparam(SCHED_RR): " + util::ErrnoText(err));
  return Ok();
}

}  // namespace th::platform
