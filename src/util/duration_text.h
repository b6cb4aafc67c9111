// Durations rounded for logs and messages: "500ms", "3s", "1.5s", "1m30s".
#pragma once

#include <chrono>
#include <string>

namespace th::util {

// `d` rounded to a multiple of `unit` (half away from zero), then written as
// DurationText (util/clock.h) writes it; "0s" for zero.
std::string GoDuration(std::chrono::milliseconds d, std::chrono::milliseconds unit);

}  // namespace th::util
