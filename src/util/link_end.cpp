/*
 * Picks the error a failed write reports, waiting on the caller's lock and condition for the
 * reader's reason before falling back on the write's own.
 */
#include "util/link_end.h"

#include <string>

namespace th::util {

Error ReasonAfterWriteFailure(std::mutex& mu, std::condition_variable_any& cv,
                              const std::optional<Error>& reason, const Error& write_err,
                              bool stopped_reading, std::chrono::milliseconds wait,
                              std::stop_token stop, const std::function<bool(const Error&)>& said) {
  std::unique_lock lock(mu);
  if (!stopped_reading) {
    cv.wait_until(lock, stop, std::chrono::steady_clock::now() + wait,
                  [&] { return reason.has_value(); });
  }
  // With no filter any reason counts; a rejected or missing one leaves the write's failure,
  // wrapped.
  if (reason && (!said || said(*reason))) return *reason;
  return Error::Wrap("发送失败：" + write_err.message(), write_err);
}

}  // namespace th::util
