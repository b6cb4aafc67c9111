/*
 * Supplies the process wall clock and converts between system_clock time points and text. The
 * formatting functions go through Format or FormatAt: both floor the time to whole seconds, then
 * get broken-down time from Broken, which uses the local zone or, given an offset, reads the
 * shifted time as UTC. ParseRFC3339 checks fixed character positions and value ranges, then builds
 * a UTC time point from chrono calendar types, subtracting the written offset. RFC3339Offset
 * relies on that parser's validation before it reads the offset characters. DurationText writes
 * hours, minutes and seconds, or one sub-second unit.
 */
#include "util/clock.h"

#include <fmt/format.h>

#include <ctime>
#include <optional>

namespace th::util {
namespace {

class SystemClock : public Clock {
 public:
  SysTime Now() const override { return std::chrono::system_clock::now(); }
};

// The broken-down time of `tt` in the local zone, or at `offset` seconds east of UTC.
std::tm Broken(std::time_t tt, std::optional<int> offset) {
  std::tm out{};
  if (!offset) {
    localtime_r(&tt, &out);
    return out;
  }
  // Reading the shifted time as UTC gives the wall time at that offset. Setting tm_gmtoff makes
  // Format write the offset instead of "Z": 05:00 UTC with offset 28800 gives 13:00 and "+08:00".
  std::time_t shifted = tt + *offset;
  gmtime_r(&shifted, &out);
  out.tm_gmtoff = *offset;
  return out;
}

std::string Format(SysTime t, bool fraction, std::optional<int> offset = std::nullopt) {
  using namespace std::chrono;
  // time_point_cast truncates toward zero, so before the epoch `secs` can lie after `t`; stepping
  // back one second floors it and keeps `nanos` in 0..999999999. For t = -0.5s the cast gives 0,
  // so secs becomes -1s and nanos 500000000.
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm local = Broken(tt, offset);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (fraction && nanos != 0) {
    // Padding to nine digits and then stripping zeros turns 500000000 into "5" and 1500 into
    // "0000015".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = local.tm_gmtoff;
  // Any zero offset, including a local zone that sits at UTC, is written as "Z".
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Seconds of an offset are dropped: -19800 gives "-05:30".
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

}  // namespace

const Clock& WallClock() {
  static SystemClock clock;
  return clock;
}

std::string FormatRFC3339Nano(SysTime t) { return Format(t, true); }
std::string FormatRFC3339(SysTime t) { return Format(t, false); }
std::string FormatRFC3339NanoAt(SysTime t, int offset) { return Format(t, true, offset); }

std::string FormatLocal(SysTime t, const char* pattern) { return FormatAt(t, std::nullopt, pattern); }

std::string FormatAt(SysTime t, std::optional<int> offset, const char* pattern) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  std::tm local = Broken(system_clock::to_time_t(secs), offset);
  char buf[128];
  // strftime returns 0 when the result does not fit in 128 bytes, and the text is then empty.
  size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

Result<int> RFC3339Offset(std::string_view text) {
  if (!ParseRFC3339(text)) return Error(fmt::format("parsing time \"{}\": invalid RFC 3339 text", text));
  if (text.ends_with('Z') || text.ends_with('z')) return 0;
  std::string_view off = text.substr(text.size() - 6);
  // ParseRFC3339 has already checked the text, so when it does not end in "Z" the last six
  // characters are "±hh:mm". For example "+05:30" gives 19800.
  int v = ((off[1] - '0') * 10 + (off[2] - '0')) * 3600 + ((off[4] - '0') * 10 + (off[5] - '0')) * 60;
  return off[0] == '-' ? -v : v;
}

namespace {
constexpr int kFirstClockYear = 1678;
constexpr int kLastClockYear = 2261;
}  // namespace

Result<SysTime> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Error(fmt::format("parsing time \"{}\": invalid RFC 3339 text", text)); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The size check comes after the four-digit year and guarantees the 20 characters of the
  // shortest form, "YYYY-MM-DDTHH:MM:SSZ", so the fixed indexes up to 19 stay in range.
  if (!num(0, 4, &y) || text.size() < 20 || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' ||
      !num(8, 2, &d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') ||
      !num(11, 2, &h) || text[13] != ':' || !num(14, 2, &mi) || text[16] != ':' || !num(17, 2, &s))
    return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, which truncates to nanoseconds. Shorter
      // fractions are scaled up, so ".5" becomes 500000000.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The offset must be exactly "±hh:mm". The `pos + 3` check makes sure the colon's index exists
    // before it is read.
    if (!num(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, &om))
      return bad();
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // A seconds value of 60 is let through for a leap second, and any text left over after the
  // offset is refused.
  if (pos != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
    return bad();
  // The clock counts nanoseconds in 64 bits: years it cannot hold are refused, not wrapped.
  if (y < kFirstClockYear || y > kLastClockYear) return bad();
  using namespace std::chrono;
  // Subtracting the offset gives UTC: "12:00:00+08:00" becomes 04:00 UTC.
  sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)},
                                std::chrono::day{static_cast<unsigned>(d)}};
  SysTime t = time_point_cast<system_clock::duration>(
      day + hours(h) + minutes(mi) + seconds(s) - seconds(offset) +
      duration_cast<system_clock::duration>(nanoseconds(nanos)));
  return t;
}

namespace {

// `v` in units of `unit`, with the fraction's trailing zeros dropped ("1.5", "10").
std::string Scaled(uint64_t v, uint64_t unit, int digits) {
  // `digits` is the fraction's full width, so leading zeros survive: 1005 with unit 1000 and width
  // 3 gives "1.005".
  std::string out = std::to_string(v / unit);
  if (uint64_t rem = v % unit; rem != 0) {
    std::string frac = fmt::format("{:0{}d}", rem, digits);
    while (frac.ends_with('0')) frac.pop_back();
    out += "." + frac;
  }
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  // The magnitude is taken in unsigned arithmetic, so the most negative count negates without
  // overflow.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Scaled(u, 1000, 3) + "µs";
  } else if (u < 1000000000) {
    out = Scaled(u, 1000000, 6) + "ms";
  } else {
    constexpr uint64_t kMinute = 60ULL * 1000000000ULL;
    // The seconds part is the remainder within a minute, and whole minutes and hours are prefixed.
    // 3723.5 s gives 62 minutes, which is "1h2m3.5s"; exactly 60 s gives "1m0s".
    out = Scaled(u % kMinute, 1000000000, 9) + "s";
    if (uint64_t minutes = u / kMinute; minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return ns < 0 ? "-" + out : out;
}

}  // namespace th::util
