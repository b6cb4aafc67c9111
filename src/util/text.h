// Text helpers: UTF-8 checks, trimming, ASCII case, and GBK conversion (iconv).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::util {

// Decodes the code point at s[i] into *rune and its byte length into *len. An invalid
// or cut sequence returns false with *len = 1 (the caller decides what the byte means).
bool DecodeRune(std::string_view s, size_t i, char32_t* rune, size_t* len);
// Appends the UTF-8 form of `rune`; surrogates and values past U+10FFFF become U+FFFD.
void AppendRune(std::string* out, char32_t rune);

bool ValidUTF8(std::string_view s);
// Number of code points; each invalid byte counts as one.
size_t RuneCount(std::string_view s);
// The longest prefix of at most `max_runes` code points (never cuts a sequence).
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// Replaces each invalid UTF-8 byte sequence with `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD");

std::string_view TrimSpace(std::string_view s);  // ASCII and Unicode white space
std::string ToLowerASCII(std::string_view s);
// Lower case of every character (Unicode, by the C library's UTF-8 tables); bytes that
// are not UTF-8 stay as they are.
std::string ToLowerUnicode(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// The .properties syntax's blanks (space, tab, form feed): the text without the leading
// ones, and whether a line ends in an odd number of backslashes (it continues).
bool IsPropsBlank(char c);
std::string_view StripLeadingPropsBlanks(std::string_view s);
bool EndsInOddBackslashes(std::string_view s);

// A decimal integer: an optional sign, then one or more digits, within 64 bits; nothing
// else around it.
std::optional<int64_t> ParseDecimal(std::string_view text);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A control character: U+0000 to U+001F or U+007F to U+009F.
bool IsControlRune(char32_t r);
// A format character (Unicode general category Cf): soft hyphen, zero-width and
// direction marks, the byte-order mark, invisible operators, tags and the like.
bool IsFormatRune(char32_t r);

// A text escaped as a URL query component the way forms send it: letters, digits and
// "-_.~" as they are, a space as "+", every other byte as "%XX".
std::string QueryEscape(std::string_view text);

// GBK (code page 936) to UTF-8 and back. Decoding fails on bytes that are not GBK;
// encoding fails on characters that GBK cannot hold.
Result<std::string> DecodeGBK(std::string_view gbk);
Result<std::string> EncodeGBK(std::string_view utf8);

// `s` in double quotes, with quotes, backslashes and control bytes escaped (\n, \r, \t,
// else \xNN), for naming a value in a message.
std::string Quote(std::string_view s);

}  // namespace th::util
