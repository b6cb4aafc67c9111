/*
 * Formats a millisecond duration for messages after rounding it to the nearest multiple of `unit`:
 * "0s" when it rounds to zero, plain milliseconds under one second, and otherwise hours, minutes
 * and seconds with the fraction's trailing zeros dropped.
 */
#include "companion/client_text.h"

#include <fmt/format.h>

namespace th::companion {

std::string GoDuration(std::chrono::milliseconds d, std::chrono::milliseconds unit) {
  int64_t ms = d.count();
  const int64_t u = unit.count() > 0 ? unit.count() : 1;
  const bool negative = ms < 0;
  if (negative) ms = -ms;
  // Rounds half up to a multiple of u. For example, 1499 ms with a unit of 1000 gives (1499 + 500)
  // / 1000 * 1000 = 1000, which prints as "1s". A unit of zero or less counts as 1 ms.
  ms = (ms + u / 2) / u * u;
  if (ms == 0) return "0s";
  std::string out = negative ? "-" : "";
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const int64_t hours = ms / 3'600'000;
  const int64_t minutes = ms / 60'000 % 60;
  const int64_t rest = ms % 60'000;
  if (hours > 0) out += fmt::format("{}h", hours);
  // Minutes are written whenever hours are, so the output reads "1h0m5s" and never "1h5s".
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += fmt::format("{}", rest / 1000);
  if (int64_t frac = rest % 1000; frac != 0) {
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace th::companion
