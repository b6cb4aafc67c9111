/*
 * Parses and produces the HTTP header values that serving a body relies on: byte Range headers,
 * dates in the three HTTP forms, If-None-Match tag lists and Accept-Encoding preferences. The
 * functions keep no state. The small helpers in the anonymous namespaces turn raw text into
 * numbers or tags and report malformed input as an empty optional. The public functions then map
 * that to the header's fallback meaning: the whole body, no match, or an absent entry.
 */
#include "web/content.h"

#include <fmt/format.h>

#include <ctime>

#include "util/text.h"

namespace th::web {

namespace {

// The 65th non-empty item makes the whole header count as malformed, so one long header cannot
// build a large list.
constexpr size_t kMaxRanges = 64;

// A run of decimal digits that fits in 63 bits.
std::optional<uint64_t> Digits(std::string_view s) {
  // Eighteen digits at most keep n below 10^18, under 2^63, so n * 10 + digit cannot overflow; an
  // empty or nineteen-digit run gives nothing.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A strong tag ("x") or a weak one (W/"x"), with its quotes; nothing when malformed.
std::optional<std::string_view> OpaqueTag(std::string_view t, bool* weak) {
  *weak = t.starts_with("W/");
  // The returned view drops W/, so a weak and a strong tag with the same quoted text compare
  // equal, which is the weak comparison ETagListMatches needs.
  if (*weak) t.remove_prefix(2);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  // A quote inside the tag, as in "a"b", makes it malformed.
  if (t.substr(1, t.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
  return t;
}

using SysTime = std::chrono::system_clock::time_point;

}  // namespace

namespace {

// A qvalue ("0", "0.5", "1.000") in thousandths; nothing when malformed.
std::optional<int> QValue(std::string_view v) {
  // Trace: "0.5" gives whole 0 and frac "5"; the loop pads to the digits 5, 0, 0, so the result is
  // 500.
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  std::string_view frac = v.substr(1);
  if (!frac.empty()) {
    // At most three decimals, so ".125" (size 4) passes and ".1250" fails.
    if (frac[0] != '.' || frac.size() > 4) return std::nullopt;
    frac.remove_prefix(1);
  }
  int thousandths = 0;
  for (size_t i = 0; i < 3; ++i) {
    int digit = 0;
    if (i < frac.size()) {
      if (frac[i] < '0' || frac[i] > '9') return std::nullopt;
      digit = frac[i] - '0';
    }
    thousandths = thousandths * 10 + digit;
  }
  // Above 1 is refused: "1.000" gives 1000, "1.5" gives nothing.
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

}  // namespace

int AcceptEncodingQuality(std::string_view header, std::string_view coding) {
  std::optional<int> own, any;
  for (std::string_view entry : util::Split(header, ",")) {
    size_t semi = entry.find(';');
    std::string_view name = util::TrimSpace(entry.substr(0, semi));
    // With several q parameters the last one wins.
    std::optional<int> q = 1000;
    if (semi != std::string_view::npos) {
      for (std::string_view param : util::Split(entry.substr(semi + 1), ";")) {
        param = util::TrimSpace(param);
        size_t eq = param.find('=');
        if (eq == std::string_view::npos ||
            !util::EqualFoldASCII(util::TrimSpace(param.substr(0, eq)), "q")) {
          continue;
        }
        q = QValue(util::TrimSpace(param.substr(eq + 1)));
      }
    }
    // An entry with a malformed q is dropped whole, so it neither grants nor refuses.
    if (!q) continue;
    if (util::EqualFoldASCII(name, coding) ||
        (util::EqualFoldASCII(coding, "gzip") && util::EqualFoldASCII(name, "x-gzip"))) {
      own = std::max(own.value_or(0), *q);
    } else if (name == "*") {
      any = std::max(any.value_or(0), *q);
    }
  }
  // The coding's own entry wins even when lower than "*": "gzip;q=0.5, *;q=0.8" gives 500 for gzip
  // and 800 for br.
  return own ? *own : any.value_or(0);
}

RangeRequest ParseRange(std::string_view header, uint64_t size) {
  RangeRequest whole;
  constexpr std::string_view kUnit = "bytes=";
  // The unit is compared ignoring case; any other unit means the whole body.
  if (header.size() < kUnit.size() ||
      !util::EqualFoldASCII(header.substr(0, kUnit.size()), kUnit)) {
    return whole;
  }
  RangeRequest out;
  out.kind = RangeRequest::Kind::kRanges;
  size_t count = 0;
  bool any = false;
  for (std::string_view rest = header.substr(kUnit.size()); !rest.empty();) {
    size_t comma = rest.find(',');
    std::string_view item = util::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items, as in "bytes=0-1,,5-6", are skipped and not counted.
    if (item.empty()) continue;
    if (++count > kMaxRanges) return whole;
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) return whole;
    std::string_view first = util::TrimSpace(item.substr(0, dash));
    std::string_view last = util::TrimSpace(item.substr(dash + 1));
    // "bytes=" alone, or only empty items, leaves this false and so returns the whole body.
    any = true;
    if (first.empty()) {
      // The last n bytes.
      auto n = Digits(last);
      if (!n) return whole;
      // A suffix of zero, or an empty body, satisfies nothing yet keeps the header well formed.
      if (*n == 0 || size == 0) continue;
      // With size 1000, "-500" gives {500, 500} and "-5000" is clipped to {0, 1000}.
      uint64_t len = std::min(*n, size);
      out.ranges.push_back({size - len, len});
      continue;
    }
    auto start = Digits(first);
    if (!start) return whole;
    std::optional<uint64_t> end;
    if (!last.empty()) {
      end = Digits(last);
      // An end before the start, as in "5-3", makes the whole header malformed.
      if (!end || *end < *start) return whole;
    }
    // A start at or past the end is skipped; if every item is skipped, the result is
    // kUnsatisfiable.
    if (*start >= size) continue;
    // With size 1000, "900-1999" gives stop 999 and length 100.
    uint64_t stop = end ? std::min(*end, size - 1) : size - 1;
    out.ranges.push_back({*start, stop - *start + 1});
  }
  if (!any) return whole;
  if (out.ranges.empty()) out.kind = RangeRequest::Kind::kUnsatisfiable;
  return out;
}

std::string HTTPDate(SysTime t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC fields, so the GMT suffix holds, and tm_wday (0 = Sunday) and tm_mon (0 =
  // January) index the tables directly.
  gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<SysTime> ParseHTTPDate(std::string_view text) {
  // The length is checked before the copy and the trim.
  if (text.size() > 64) return std::nullopt;
  std::string s(util::TrimSpace(text));
  // IMF-fixdate, the obsolete RFC 850 form and the asctime form. The program never
  // changes its locale, so the day and month names are the English ones.
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), form, &tm);
    // A form must consume the whole trimmed text; leftover characters move on to the next form.
    if (end == nullptr || *end != '\0') continue;
    // Far dates do not fit the clock's range; no file carries one.
    if (tm.tm_year < 0 || tm.tm_year > 300) continue;
    // timegm reads the fields as UTC, matching the GMT in every form.
    std::time_t secs = timegm(&tm);
    if (secs == static_cast<std::time_t>(-1)) continue;
    return std::chrono::system_clock::from_time_t(secs);
  }
  return std::nullopt;
}

bool ETagListMatches(std::string_view list, std::string_view etag) {
  bool weak = false;
  auto ours = OpaqueTag(etag, &weak);
  // If the response's own ETag is absent or malformed, nothing matches, not even "*".
  if (!ours) return false;
  for (std::string_view part : util::Split(list, ",")) {
    part = util::TrimSpace(part);
    if (part == "*") return true;
    bool their_weak = false;
    auto theirs = OpaqueTag(part, &their_weak);
    if (theirs && *theirs == *ours) return true;
  }
  return false;
}

}  // namespace th::web
