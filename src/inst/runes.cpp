#include "inst/runes.h"

#include "util/text.h"

namespace th::inst::runes {

char32_t Decode(std::string_view s, size_t i, size_t* len) {
  char32_t r;
  return util::DecodeRune(s, i, &r, len) ? r : kReplacement;
}

void Append(std::string* out, char32_t r) { util::AppendRune(out, r); }

int Hex4(std::string_view s, size_t i) {
  // Fewer than four bytes left gives -1.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    // For example, "00e9" gives 0xE9, which is 233.
    v = v * 16 + d;
  }
  return v;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = Decode(s, i, &len);
    if (IsControl(r)) return true;
    // Stepping by whole code points matters because bytes 0x80 to 0x9F are ordinary continuation
    // bytes. Only a decoded U+0080 to U+009F counts as a control character.
    i += len;
  }
  return false;
}

}  // namespace th::inst::runes
