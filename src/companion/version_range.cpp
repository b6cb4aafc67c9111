/*
 * Compares version strings field by field and tests them against manifest ranges. versionFields
 * splits on '.', '-' and '+' and drops empty fields. CompareVersion compares two fields as numbers
 * when both are plain decimals and as bytes otherwise, and a missing field sorts below any present
 * one. InRange trims the range, accepts everything for empty or "*", treats text without brackets
 * as a minimum, and otherwise scans for bracketed intervals that inInterval checks one at a time.
 */
#include "companion/version_range.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/text.h"

namespace th::companion {
namespace {

// "1.21.1-1.5.0" gives 1,21,1,1,5,0; "1..2" gives 1,2 because empty fields are skipped.
std::vector<std::string_view> versionFields(std::string_view v) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.' || v[i] == '-' || v[i] == '+') {
      if (i > start) out.push_back(v.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Rejects signs, spaces and values above INT64_MAX, so such a field is compared as text instead.
std::optional<int64_t> decimalField(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Checks before multiplying that n*10+d stays within INT64_MAX.
    if (n > (INT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  const auto fa = versionFields(a), fb = versionFields(b);
  for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
    const std::string_view x = i < fa.size() ? fa[i] : std::string_view();
    const std::string_view y = i < fb.size() ? fb[i] : std::string_view();
    if (x == y) continue;
    // A version that ends where the other goes on is lower: "1.0" is below "1.0.1" and below
    // "1.0-beta".
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    const auto nx = decimalField(x), ny = decimalField(y);
    // At least one field is not a plain decimal, so byte order decides: "10a" against "9" compares
    // '1' with '9' and gives -1.
    if (!nx || !ny) return x < y ? -1 : 1;
    return *nx < *ny ? -1 : 1;  // equal numbers written differently ("01", "1") give 1
  }
  return 0;
}

// The first value says whether the version lies inside; the second says whether the interval could
// be read. Text shorter than two characters is unreadable.
std::pair<bool, bool> inInterval(std::string_view version, std::string_view iv) {
  if (iv.size() < 2) return {false, false};
  const char open = iv.front(), close = iv.back();
  const std::string_view inner = iv.substr(1, iv.size() - 2);
  const size_t comma = inner.find(',');
  // Without a comma only the exact form "[v]" is readable; "(v)" or "[v)" is not.
  if (comma == std::string_view::npos) {
    if (open != '[' || close != ']') return {false, false};
    return {CompareVersion(version, util::TrimSpace(inner)) == 0, true};
  }
  const std::string_view lo = util::TrimSpace(inner.substr(0, comma));
  const std::string_view hi = util::TrimSpace(inner.substr(comma + 1));
  // An empty bound leaves that side open: "[21.1,)" admits every version from 21.1 upward. '(' and
  // ')' exclude the bound itself.
  if (!lo.empty()) {
    const int c = CompareVersion(version, lo);
    if (c < 0 || (c == 0 && open == '(')) return {false, true};
  }
  if (!hi.empty()) {
    const int c = CompareVersion(version, hi);
    if (c > 0 || (c == 0 && close == ')')) return {false, true};
  }
  return {true, true};
}

bool InRange(std::string_view version, std::string_view range) {
  range = util::TrimSpace(range);
  if (range.empty() || range == "*") return true;
  if (range.find_first_of("[]()") == std::string_view::npos) {
    return CompareVersion(version, range) >= 0;
  }
  std::optional<size_t> start;
  // A new opening bracket restarts the interval, and a closing bracket with no open one is
  // ignored. Commas and text between intervals are skipped, so in "[1.0,2.0),[3.0,)" version 3.1
  // fails the first interval and matches the second.
  for (size_t i = 0; i < range.size(); ++i) {
    const char c = range[i];
    if (c == '[' || c == '(') {
      start = i;
    } else if ((c == ']' || c == ')') && start) {
      if (inInterval(version, range.substr(*start, i - *start + 1)).first) return true;
      start.reset();
    }
  }
  // No interval held, which includes the case where none could be read.
  return false;
}

}  // namespace th::companion
