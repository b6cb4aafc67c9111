/*
 * Decodes UTF-8 chat text into characters for measuring, comparing, splitting and cutting,
 * stepping through bytes with RuneAt so an invalid byte becomes kBadRune of length 1 and each
 * decoding loop advances at least one byte. Runes records every character with its starting byte
 * offset so character ranges can be sliced back out of the original text. EqualFold, Fields and
 * TrimRightSpace return results in terms of the input bytes while walking them character by
 * character.
 */
#include "chatai/runes.h"

#include <locale.h>
#include <wctype.h>

#include "util/text.h"

namespace th::chatai {

Runes::Runes(std::string_view s) : text(s) {
  r.reserve(s.size());
  // One offset per character plus the final size, so slice(from, size()) is valid.
  at.reserve(s.size() + 1);
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    at.push_back(i);
    r.push_back(RuneAt(s, i, &len));
    i += len;
  }
  at.push_back(s.size());
}

char32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  char32_t c = 0;
  // Forcing the length to 1 on failure makes the caller skip exactly the one bad byte and
  // resynchronise on the next.
  if (!util::DecodeRune(s, i, &c, len)) {
    *len = 1;
    return kBadRune;
  }
  return c;
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(RuneAt(s, i, &len));
    i += len;
  }
  return out;
}

std::string Encode(std::u32string_view r) {
  std::string out;
  out.reserve(r.size());
  for (char32_t c : r) util::AppendRune(&out, c);
  return out;
}

bool IsSpace(char32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // Every space below U+0085 was already matched, so smaller values exit early.
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t Lower(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // Never freed: lookups may still run on other threads while the program exits.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // When the C.UTF-8 locale cannot be created, non-ASCII characters come back unchanged and
  // folding covers ASCII only.
  if (utf8 == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t la = 1, lb = 1;
    if (Lower(RuneAt(a, i, &la)) != Lower(RuneAt(b, j, &lb))) return false;
    i += la;
    j += lb;
  }
  // Both texts must be used up, so "ab" against "abc" is false even though every compared pair
  // matched.
  return i == a.size() && j == b.size();
}

std::string_view TrimRightSpace(std::string_view s) {
  std::string_view t = util::TrimSpace(s);
  // All-space input gives an empty view at s's start; otherwise the end of the trimmed view is
  // measured from s, so "  a " becomes "  a" with its leading spaces kept.
  if (t.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    bool space = IsSpace(RuneAt(s, i, &len));
    // A field starts at the first non-space character after a space and ends at the next space;
    // the last field, if unterminated, is added after the loop.
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string CutRunes(std::string_view s, size_t n) {
  return std::string(util::TruncateRunes(s, n));
}

}  // namespace th::chatai
