// Character-level helpers of the chat AI's text handling: chat texts are measured,
// compared and cut by Unicode characters, never by bytes.
//
// An invalid UTF-8 byte counts as one character U+FFFD wherever these helpers decode,
// so nothing here fails on player input. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace th::chatai {

inline constexpr char32_t kBadRune = 0xFFFD;

// A text's characters with the byte offset where each begins (`at` has one more entry:
// the text's size), so that a run of characters maps back to the original bytes.
struct Runes {
  std::string_view text;
  std::vector<char32_t> r;
  std::vector<size_t> at;

  explicit Runes(std::string_view s);
  size_t size() const { return r.size(); }
  // The bytes of characters [from, to).
  std::string_view slice(size_t from, size_t to) const {
    return text.substr(at[from], at[to] - at[from]);
  }
};

// The character at s[i] and its byte length (an invalid byte: kBadRune, length 1).
char32_t RuneAt(std::string_view s, size_t i, size_t* len);
std::u32string Decode(std::string_view s);
std::string Encode(std::u32string_view r);

// Unicode white space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsSpace(char32_t c);
// Unicode lower case (the C library's UTF-8 tables; ASCII alone when they are missing).
char32_t Lower(char32_t c);
// Whether two texts are equal when both are lower-cased character by character.
bool EqualFold(std::string_view a, std::string_view b);

// The text without white space at the end (the start is kept).
std::string_view TrimRightSpace(std::string_view s);
// The text split at runs of white space, without empty parts.
std::vector<std::string_view> Fields(std::string_view s);
// At most `n` characters of the text.
std::string CutRunes(std::string_view s, size_t n);

}  // namespace th::chatai
