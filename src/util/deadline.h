// Deadline: a stop token that fires when an outer token does or when a time limit has
// passed, whichever comes first, for work that takes a std::stop_token and must also
// end on time (an outside service that hangs).
//
// Keep the object alive while the work runs; its timer thread ends (and is joined)
// with it. token() may be read from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <stop_token>
#include <thread>

#include "util/result.h"

namespace th::util {

class Deadline {
 public:
  Deadline(std::stop_token outer, std::chrono::milliseconds limit);
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  // ThreadStartError() when the timer could not be started; the token is then stopped
  // from the start, so that work under it ends at once rather than without a limit.
  const Status& started() const { return started_; }

 private:
  std::stop_source source_;
  Status started_;
  std::stop_callback<std::function<void()>> forward_;
  std::jthread timer_;  // last: stopped and joined first
};

// Sleeps `d`, waking early when `stop` is requested. True when the whole time passed.
bool SleepFor(std::stop_token stop, std::chrono::milliseconds d);

// Waits until one of `tokens` is stopped or `until` has passed. True when a token was
// stopped. A stop_source is the program's one-shot signal ("closed once"); this is
// waiting on several of them at once.
bool WaitAny(
    std::initializer_list<std::stop_token> tokens,
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

}  // namespace th::util
