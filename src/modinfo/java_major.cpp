#include <algorithm>
#include <string>
#include <string_view>

#include "modinfo/modinfo.h"
#include "modinfo/trim.h"
#include "util/text.h"

namespace th::modinfo {

namespace {

// A Java major read from a version text: its leading one to three digits when they make
// 8 to 40 ("17.0.1" gives 17), else 0 ("1.8" gives 0).
int VersionMajor(std::string_view v) {
  v = util::TrimSpace(TrimChars(util::TrimSpace(v), "\"'"));
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3) return 0;
  int n = std::stoi(std::string(v.substr(0, digits)));
  return n >= 8 && n <= 40 ? n : 0;
}

// The lower bound of one alternative of a range, 0 when it has none.
int LowerBound(std::string_view alt) {
  alt = util::TrimSpace(alt);
  if (alt.empty() || alt == "*") return 0;
  if (alt.starts_with('[') || alt.starts_with('(')) {
    std::string_view low = alt.substr(0, alt.find(','));
    return VersionMajor(TrimChars(util::TrimSpace(low), "[]()"));
  }
  std::vector<std::string_view> pieces = Fields(alt);
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view p = pieces[i];
    if (!p.starts_with('>')) continue;
    std::string_view rest = p.substr(p.starts_with(">=") ? 2 : 1);
    if (rest.empty()) return i + 1 < pieces.size() ? VersionMajor(pieces[i + 1]) : 0;
    return VersionMajor(rest);
  }
  if (alt.starts_with('^') || alt.starts_with('~')) return VersionMajor(alt.substr(1));
  if (alt.starts_with('<')) return 0;
  return VersionMajor(alt);
}

}  // namespace

int JavaMajorOf(const Mod& mod) {
  int result = 0;
  for (const Dep& d : mod.Deps) {
    if (!d.Kind.empty() || !util::EqualFoldASCII(util::TrimSpace(d.ID), "java")) continue;
    int smallest = -1;
    for (const std::string& alt : util::Split(d.Range, "||")) {
      int bound = LowerBound(alt);
      smallest = smallest < 0 ? bound : std::min(smallest, bound);
    }
    result = std::max(result, smallest);
  }
  return result;
}

}  // namespace th::modinfo
