// Starting a thread where the system may refuse one.
//
// A process at its task limit (a container's or a service's pids limit, RLIMIT_NPROC
// for an ordinary user, whose game servers' Java threads count against the same limit)
// gets EAGAIN from every new thread. std::thread reports that by throwing, and a thrown
// std::system_error that nobody catches ends the program and every server with it. Every
// thread the program starts goes through one of these functions instead: each returns
// the failure as a value, so that the caller fails only its own request or link, joins
// what it did start and leaves nothing half written.
//
// Any thread may call these.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "util/result.h"

namespace th::util {

// The error of a thread the system would not start: a complete Chinese sentence that
// callers wrap with what could not be done ("备份失败：…").
Error ThreadStartError();

namespace thread_start_detail {
// Whether the next start may go ahead (false while a test makes starts fail).
bool Allowed();

template <typename Thread, typename F, typename... Args>
Result<Thread> Start(F&& fn, Args&&... args) {
  if (!Allowed()) return ThreadStartError();
  try {
    return Thread(std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error&) {
    return ThreadStartError();
  }
}
}  // namespace thread_start_detail

// Starts std::thread(fn, args...), or returns ThreadStartError().
template <typename F, typename... Args>
Result<std::thread> StartThread(F&& fn, Args&&... args) {
  return thread_start_detail::Start<std::thread>(std::forward<F>(fn), std::forward<Args>(args)...);
}

// Starts std::jthread(fn, args...) (fn may take a std::stop_token first), or returns
// ThreadStartError().
template <typename F, typename... Args>
Result<std::jthread> StartJThread(F&& fn, Args&&... args) {
  return thread_start_detail::Start<std::jthread>(std::forward<F>(fn), std::forward<Args>(args)...);
}

// Starts fn on a detached thread. On failure fn is destroyed unrun (what it captured is
// released on the calling thread) and ThreadStartError() is returned.
Status StartDetached(std::function<void()> fn);

// Runs `work` on the calling thread and on up to `threads - 1` threads more, as many as
// the system gives (work that shares out its items goes on with those it got), and
// returns once every run has returned. Nothing runs when `threads` is 0.
void RunOnThreads(size_t threads, const std::function<void()>& work);

// For tests: while one lives, every start in the process after the first `allowed`
// fails as it does at the system's task limit. Not nested.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(int allowed = 0);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;
  // How many starts were refused so far.
  int refused() const;
};

}  // namespace th::util
