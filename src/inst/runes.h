// Internal helpers of the instance package: one UTF-8 code point at a time, and the
// UTF-16 code-unit escapes (\uXXXX) that properties files use. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace th::inst::runes {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i]; sets *len to the bytes used. An invalid sequence
// yields U+FFFD with *len = 1.
char32_t Decode(std::string_view s, size_t i, size_t* len);

// Appends the UTF-8 form of `r` (surrogates and values past U+10FFFF become U+FFFD).
void Append(std::string* out, char32_t r);

// The value of four hexadecimal digits at s[i], or -1.
int Hex4(std::string_view s, size_t i);

inline bool IsHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A control character: U+0000 to U+001F or U+007F to U+009F.
inline bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Whether the UTF-8 text holds a control character.
bool HasControl(std::string_view s);

// Whether every byte is ASCII (below 0x80).
inline bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace th::inst::runes
