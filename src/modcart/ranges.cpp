/*
 * Decides whether an installed version satisfies a declared range. InRange trims the range and
 * routes it: text with any bracket goes to mavenIn, which cuts it into bracketed intervals and
 * joins their results from interval with OR; any other text is split at "||" into alternatives,
 * each split by fields into terms that semverIn joins with AND through semverTerm. Every
 * comparison ends in compareVersion, while "~", "^" and wildcards also use core, numParts and
 * samePrefix. Each reader reports (in, ok), and InRange turns any ok false into satisfied.
 */
#include "modcart/ranges.h"

#include <algorithm>
#include <optional>

#include "util/text.h"

namespace th::modcart {

namespace {

using InOk = std::pair<bool, bool>;
// The pair for text that cannot be read; callers test ok before they look at in.
constexpr InOk kUnreadable{false, false};

// Splits at every dot and keeps empty parts: "1..2" gives "1", "", "2", and "" gives one empty
// part, so the result is never empty.
std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Empty text is no number, so an empty part never compares as decimal.
bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two decimal texts by value, without overflow.
int compareDecimal(std::string_view a, std::string_view b) {
  // Leading zeros are dropped so that "007" and "7" meet at the same length; an all-zero text
  // becomes empty and so equals any other zero. After that a longer digit string is the larger
  // number ("10" against "9": sizes 2 and 1 give 1), with no conversion to an integer.
  auto strip = [](std::string_view s) {
    size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view() : s.substr(nz);
  };
  a = strip(a);
  b = strip(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Only called on texts already known to differ, so it never needs to return 0.
int compareBytes(std::string_view a, std::string_view b) { return a < b ? -1 : 1; }

bool isWildcardPart(std::string_view p) { return p == "x" || p == "X" || p == "*"; }

std::optional<int64_t> parseDecimal(std::string_view s) {
  // More than 18 digits could overflow int64_t, so such a part counts as no number and ends
  // numParts there.
  if (!isDecimal(s) || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The terms of one alternative: its text split at runs of white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  // Leading or repeated white space yields no empty term; an all-blank alternative gives no terms,
  // which semverIn treats as unreadable.
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool InRange(std::string_view version, std::string_view range) {
  range = util::TrimSpace(range);
  if (range.empty() || range == "*") return true;
  // Any bracket or parenthesis anywhere in the text marks a Maven range; an unreadable one is
  // accepted.
  if (range.find_first_of("[]()") != std::string_view::npos) {
    auto [in, ok] = mavenIn(version, range);
    return ok ? in : true;
  }
  // For "1.0 || >=2.0" and version 2.5 the first alternative fails, the loop moves past "||", and
  // ">=2.0" holds. An unreadable alternative ends the loop as satisfied before any later one is
  // read.
  for (;;) {
    size_t bar = range.find("||");
    auto [in, ok] = semverIn(version, fields(range.substr(0, bar)));
    if (!ok || in) return true;
    if (bar == std::string_view::npos) return false;
    range.remove_prefix(bar + 2);
  }
}

std::pair<bool, bool> mavenIn(std::string_view version, std::string_view range) {
  std::optional<size_t> open;
  bool seen = false, result = false;
  // Only the latest opening bracket counts, so text between intervals, such as the comma in
  // "[1.0,2.0),[3.0,)", is skipped, and a second opening before a close starts the interval again.
  for (size_t i = 0; i < range.size(); ++i) {
    char c = range[i];
    if (c == '(' || c == '[') {
      open = i;
    } else if (c == ')' || c == ']') {
      // A closing bracket with no opening one makes the whole range unreadable.
      if (!open) return kUnreadable;
      auto [in, ok] = interval(version, range.substr(*open, i - *open + 1));
      if (!ok) return kUnreadable;
      result = result || in;
      open.reset();
      seen = true;
    }
  }
  // No complete interval, or an interval still open at the end, is unreadable.
  if (!seen || open) return kUnreadable;
  return {result, true};
}

std::pair<bool, bool> interval(std::string_view version, std::string_view text) {
  if (text.size() < 2) return kUnreadable;
  const char lower = text.front(), upper = text.back();
  std::string_view inside = text.substr(1, text.size() - 2);
  size_t comma = inside.find(',');
  // Without a comma only the exact form "[v]" is allowed; "(v)" or "[]" is unreadable.
  if (comma == std::string_view::npos) {
    std::string_view exact = util::TrimSpace(inside);
    if (lower != '[' || upper != ']' || exact.empty()) return kUnreadable;
    return {compareVersion(version, exact) == 0, true};
  }
  std::string_view lo = util::TrimSpace(inside.substr(0, comma));
  std::string_view hi = util::TrimSpace(inside.substr(comma + 1));
  // An empty bound is unbounded, so "[47,)" checks only the lower side. For "[1.0,2.0)" and
  // version 2.0 the upper compare gives 0 with ')', so the version is out.
  if (!lo.empty()) {
    int c = compareVersion(version, lo);
    if (c < 0 || (c == 0 && lower == '(')) return {false, true};
  }
  if (!hi.empty()) {
    int c = compareVersion(version, hi);
    if (c > 0 || (c == 0 && upper == ')')) return {false, true};
  }
  return {true, true};
}

std::pair<bool, bool> semverIn(std::string_view version, const std::vector<std::string>& terms) {
  if (terms.empty()) return kUnreadable;
  for (const std::string& term : terms) {
    auto [in, ok] = semverTerm(version, term);
    if (!ok) return kUnreadable;
    if (!in) return {false, true};
  }
  return {true, true};
}

std::pair<bool, bool> semverTerm(std::string_view version, std::string_view term) {
  if (term == "*") return {true, true};
  std::string_view op;
  // The two-character operators come first so that ">=1.0" is not read as ">" followed by "=1.0".
  for (std::string_view candidate : {">=", "<=", ">", "<", "=", "~", "^"}) {
    if (term.starts_with(candidate)) {
      op = candidate;
      term.remove_prefix(candidate.size());
      break;
    }
  }
  std::string_view rest = util::TrimSpace(term);
  // What follows the operator must start with a digit, so "v1.0", or ">=" alone, is unreadable.
  if (rest.empty() || rest[0] < '0' || rest[0] > '9') return kUnreadable;
  if (hasWildcard(rest)) {
    // A wildcard takes only no operator or "="; ">=1.x" is unreadable.
    if (!op.empty() && op != "=") return kUnreadable;
    return {wildcardMatch(version, rest), true};
  }
  const int r = compareVersion(version, rest);
  // A bare version means at least that version, not exactly it.
  if (op.empty() || op == ">=") return {r >= 0, true};
  if (op == ">") return {r > 0, true};
  if (op == "<=") return {r <= 0, true};
  if (op == "<") return {r < 0, true};
  if (op == "=") return {r == 0, true};
  // "~1.20.1" with 1.20.5: r >= 0 and the first two numbers, 1 and 20, match, so it holds; 1.21.0
  // differs in the second number and fails.
  if (op == "~") return {r >= 0 && samePrefix(version, rest, 2), true};
  // "^": the first non-zero part stays; for 0.x the first two.
  std::vector<int64_t> parts = numParts(rest);
  // "^1.2" keeps the first number 1 (k = 1), so 1.9 holds and 2.0 fails; "^0.4.1" keeps 0.4 (k =
  // 2), so 0.4.9 holds and 0.5.0 fails.
  int k = !parts.empty() && parts[0] == 0 ? 2 : 1;
  return {r >= 0 && samePrefix(version, rest, k), true};
}

bool hasWildcard(std::string_view version) {
  for (std::string_view p : splitDots(version)) {
    if (isWildcardPart(p)) return true;
  }
  return false;
}

bool wildcardMatch(std::string_view version, std::string_view pattern) {
  const std::string c = core(version);
  std::vector<std::string_view> have = splitDots(c);
  std::vector<std::string_view> want = splitDots(pattern);
  // Parts must match as exact text up to the first wildcard, which accepts whatever follows:
  // "1.20.x" matches "1.20.4-beta" (core drops the pre-release) and also "1.20". A version with
  // fewer parts than the fixed ones fails.
  for (size_t i = 0; i < want.size(); ++i) {
    if (isWildcardPart(want[i])) return true;
    if (i >= have.size() || want[i] != have[i]) return false;
  }
  return true;
}

bool samePrefix(std::string_view a, std::string_view b, int n) {
  std::vector<int64_t> pa = numParts(a), pb = numParts(b);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    // Missing parts count as 0, so samePrefix("1", "1.0", 2) holds.
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return false;
  }
  return true;
}

std::vector<int64_t> numParts(std::string_view version) {
  std::vector<int64_t> out;
  const std::string c = core(version);
  for (std::string_view p : splitDots(c)) {
    std::optional<int64_t> v = parseDecimal(p);
    // Stops at the first part that is no number: "1.20.x" gives 1 and 20.
    if (!v) break;
    out.push_back(*v);
  }
  return out;
}

std::string core(std::string_view version) {
  std::string_view v = util::TrimSpace(version);
  // The '+' is cut before the '-', so a '-' inside build metadata is not taken for a pre-release.
  v = v.substr(0, v.find('+'));
  v = v.substr(0, v.find('-'));
  return std::string(v);
}

int compareVersion(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    v = util::TrimSpace(v);
    v = v.substr(0, v.find('+'));
    size_t dash = v.find('-');
    std::string_view pre = dash == std::string_view::npos ? std::string_view() : v.substr(dash + 1);
    return std::pair(splitDots(v.substr(0, dash)), pre);
  };
  auto [ma, pa] = split(a);
  auto [mb, pb] = split(b);
  for (size_t i = 0; i < std::max(ma.size(), mb.size()); ++i) {
    std::string_view x = i < ma.size() ? ma[i] : std::string_view();
    std::string_view y = i < mb.size() ? mb[i] : std::string_view();
    // Equal texts, including two missing parts, move on to the next part.
    if (x == y) continue;
    // A missing or empty part sorts below any present one: "1.0" against "1.0.0" returns -1.
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    if (isDecimal(x) && isDecimal(y)) {
      int c = compareDecimal(x, y);
      if (c == 0) continue;  // "01" and "1": the same number
      return c;
    }
    // Mixed or non-decimal parts compare by bytes: "10" against "rc" gives -1, since ASCII digits
    // sort before letters.
    return compareBytes(x, y);
  }
  // With equal release parts an absent pre-release ranks above a present one ("1.0-beta" < "1.0"),
  // and two pre-releases compare as whole byte strings, so "beta.10" < "beta.9".
  if (pa == pb) return 0;
  if (pa.empty()) return 1;
  if (pb.empty()) return -1;
  return compareBytes(pa, pb);
}

}  // namespace th::modcart
