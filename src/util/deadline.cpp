#include "util/deadline.h"

#include <condition_variable>
#include <mutex>

namespace th::util {

bool SleepFor(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

Deadline::Deadline(std::stop_token outer, std::chrono::milliseconds limit)
    : forward_(std::move(outer), [this] { source_.request_stop(); }),
      timer_([this, limit](std::stop_token done) {
        // Wakes early only when the object is destroyed first.
        if (SleepFor(done, limit)) source_.request_stop();
      }) {}

}  // namespace th::util
