// Small text helpers shared by the readers of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace th::modinfo {

// `s` without any of `chars` at either end.
inline std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The pieces of `s` between runs of ASCII white space.
inline std::vector<std::string_view> Fields(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> out;
  size_t i = s.find_first_not_of(kSpace);
  while (i != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, i);
    out.push_back(s.substr(i, end == std::string_view::npos ? end : end - i));
    i = end == std::string_view::npos ? end : s.find_first_not_of(kSpace, end);
  }
  return out;
}

}  // namespace th::modinfo
