#include "util/deadline.h"

#include <condition_variable>
#include <mutex>

namespace th::util {

Deadline::Deadline(std::stop_token outer, std::chrono::milliseconds limit)
    : forward_(std::move(outer), [this] { source_.request_stop(); }),
      timer_([this, limit](std::stop_token done) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // Returns early only when the object is destroyed (done) first.
        cv.wait_for(lock, done, limit, [] { return false; });
        if (!done.stop_requested()) source_.request_stop();
      }) {}

}  // namespace th::util
