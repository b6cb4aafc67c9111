// Version order of release tags: three numbers, then a release beats its pre-releases.
#include <array>
#include <charconv>

#include "update/update.h"
#include "util/text.h"

namespace th::update {

namespace {

// "v3.10.2-beta" → {3, 10, 2}. Each of at most three dot-separated parts counts by its
// text before the first "-"; a part that is no decimal number, or is missing, counts 0
// (so does a third part that holds further dots).
std::array<int64_t, 3> Numbers(std::string_view text) {
  std::string_view s = util::TrimSpace(text);
  if (s.starts_with('v')) s.remove_prefix(1);
  std::array<int64_t, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3; i++) {
    size_t dot = i < 2 ? s.find('.') : std::string_view::npos;
    std::string_view part = s.substr(0, dot);
    part = part.substr(0, part.find('-'));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec == std::errc() && end == part.data() + part.size() && !part.empty()) out[i] = n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

bool PreRelease(std::string_view text) {
  return util::TrimSpace(text).find('-') != std::string_view::npos;
}

}  // namespace

bool newer(std::string_view tag, std::string_view current) {
  auto a = Numbers(tag);
  auto b = Numbers(current);
  for (size_t i = 0; i < 3; i++) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return !PreRelease(tag) && PreRelease(current);
}

}  // namespace th::update
