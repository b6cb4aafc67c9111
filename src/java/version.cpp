/*
 * Extracts version facts from Java output. BannerVersion takes the quoted text after "version"
 * with a regular expression. runtimeMajor splits a version text on '-', '.', '_' and '+' and reads
 * the major from its first numeric pieces.
 */
#include "java/version.h"

#include <re2/re2.h>

#include <charconv>
#include <vector>

namespace th::java {
namespace {

// A whole piece of decimal digits that fits an int.
std::optional<int> DecimalInt(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // Digits too many for int fail with out of range, and trailing letters as in "0ea" leave end
  // short; both give nullopt.
  if (ec != std::errc() || end != piece.data() + piece.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int runtimeMajor(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // Letting i reach size() flushes the last piece. Empty pieces from doubled separators such as
  // "17..2" are skipped.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '.' || text[i] == '_' || text[i] == '+') {
      if (i > start) pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.empty()) return 0;
  auto first = DecimalInt(pieces[0]);
  if (!first) return 0;
  // "1.8.0" gives 8, but a lone "1" or "1.x" falls back to 1.
  if (*first == 1 && pieces.size() > 1) {
    if (auto second = DecimalInt(pieces[1])) return *second;
  }
  return *first;
}

std::optional<std::string> BannerVersion(std::string_view output) {
  // Compiled once on first call, and PartialMatch captures only the first match.
  static const re2::RE2 kVersion(R"re(version "([^"]+)")re");
  std::string version;
  if (!re2::RE2::PartialMatch(output, kVersion, &version)) return std::nullopt;
  return version;
}

}  // namespace th::java
