/*
 * Sleeping and waiting both use a condition variable that nothing notifies, with a predicate that
 * is always false, so only a stop request or the time limit ends the wait. Deadline forwards the
 * outer token into its own source through a stop_callback and starts a timer thread that stops
 * that source once the limit has passed. The jthread member is destroyed first, which requests its
 * stop and joins it, waking the sleep early.
 */
#include "util/deadline.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/thread_start.h"

namespace th::util {

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The stop_token overload of wait_for wakes on a stop request, so with the false predicate only
  // a stop or the timeout returns.
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

bool WaitAny(std::initializer_list<std::stop_token> tokens,
             std::chrono::steady_clock::time_point until) {
  std::stop_source any;
  // The callbacks are held through unique_ptr because a stop_callback cannot be moved.
  std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> forwards;
  forwards.reserve(tokens.size());
  for (const std::stop_token& t : tokens) {
    // Each callback stops the shared source `any`, so one wait on its token covers every input; a
    // token already stopped runs its callback in the constructor, and the wait then returns at
    // once.
    forwards.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
        t, std::function<void()>([&any] { any.request_stop(); })));
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token stop = any.get_token();
  // time_point::max() means no limit and takes the untimed wait.
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, stop, [] { return false; });
  } else {
    cv.wait_until(lock, stop, until, [] { return false; });
  }
  return stop.stop_requested();
}

// forward_ is declared after source_, so a callback that runs at once, because `outer` is already
// stopped, finds source_ built.
Deadline::Deadline(std::stop_token outer, std::chrono::milliseconds limit)
    : forward_(std::move(outer), [this] { source_.request_stop(); }) {
  Result<std::jthread> timer = StartJThread([this, limit](std::stop_token done) {
    // Wakes early only when the object is destroyed first.
    if (SleepFor(done, limit)) source_.request_stop();
  });
  if (!timer) {
    // Without a timer nothing would end the work on time: it ends now instead.
    started_ = timer.error();
    source_.request_stop();
    return;
  }
  timer_ = std::move(*timer);
}

}  // namespace th::util
