// Time source and time text. Constructors take a Clock so that tests can move time.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::util {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime Now() const = 0;
};

// The wall clock; one process-wide instance.
const Clock& WallClock();

// A clock that tests set and advance by hand. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SysTime start) : now_(start) {}
  SysTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  void Set(SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

 private:
  mutable std::mutex mu_;
  SysTime now_;
};

// RFC 3339 text in the local zone with fractional seconds, trailing zeros dropped
// ("2026-12-14T13:53:12.5+08:00"); the form JSON time values are written in.
std::string FormatRFC3339Nano(SysTime t);
// RFC 3339 text in the local zone without fractions ("2026-12-14T13:53:12+08:00").
std::string FormatRFC3339(SysTime t);
// Parses RFC 3339 text with or without fractions, with "Z" or an offset.
Result<SysTime> ParseRFC3339(std::string_view text);
// The same at a fixed offset (seconds east of UTC) instead of the local zone.
std::string FormatRFC3339NanoAt(SysTime t, int offset);
// The offset (seconds east of UTC, 0 for "Z") that RFC 3339 text was written with.
Result<int> RFC3339Offset(std::string_view text);
// strftime in the local zone.
std::string FormatLocal(SysTime t, const char* pattern);
// strftime at `offset` seconds east of UTC; the local zone when none is given.
std::string FormatAt(SysTime t, std::optional<int> offset, const char* pattern);

// A duration in the short form the program's texts use: "10s", "1m0s", "1h2m3.5s",
// "250ms", "0s".
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace th::util
