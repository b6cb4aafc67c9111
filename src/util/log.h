// The application log: one process-wide logger writing lines to standard error with
// the local "YYYY/MM/DD HH:MM:SS " prefix. It records start-up, background failures
// and notable automatic actions (user actions go to the operation log instead).
// Safe to call from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace th::util {

void LogLine(std::string_view text);

template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: every line (with its prefix and newline) goes to `sink`
// instead of standard error until the returned guard is destroyed.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(std::string_view)> sink);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
};

}  // namespace th::util
