/*
 * Rounds a duration to a unit, then writes it as DurationText does.
 */
#include "util/duration_text.h"

#include <cstdint>

#include "util/clock.h"

namespace th::util {

std::string GoDuration(std::chrono::milliseconds d, std::chrono::milliseconds unit) {
  int64_t ms = d.count();
  const int64_t u = unit.count() > 0 ? unit.count() : 1;
  const bool negative = ms < 0;
  if (negative) ms = -ms;
  // With a unit of 1000, 1499 ms gives 1000 and -1500 gives -2000.
  ms = (ms + u / 2) / u * u;
  return DurationText(std::chrono::milliseconds(negative ? -ms : ms));
}

}  // namespace th::util
