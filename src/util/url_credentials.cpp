#include "util/url_credentials.h"

#include <algorithm>

namespace th::util {

namespace {

constexpr std::string_view kMask = "***";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsQuote(char c) { return c == '\'' || c == '"' || c == '`'; }

// Appends `word` with the user part of each of its URLs masked: the one at its start
// (written without a scheme) and the one after every "://".
void MaskWord(std::string_view word, std::string* out) {
  size_t copied = 0;
  for (size_t from = 0;;) {
    const size_t end = std::min(word.find_first_of("/?#", from), word.size());
    const size_t at = word.substr(from, end - from).rfind('@');
    if (at != std::string_view::npos && at > 0) {
      out->append(word.substr(copied, from - copied));
      out->append(kMask);
      copied = from + at;
    }
    const size_t scheme = word.find("://", from);
    if (scheme == std::string_view::npos) break;
    from = scheme + 3;
  }
  out->append(word.substr(copied));
}

// `written` with what stands before its last "@" (after its scheme) masked.
std::string MaskWritten(std::string_view written) {
  const size_t at = written.rfind('@');
  size_t user = written.find("://");
  user = user == std::string_view::npos || user > at ? 0 : user + 3;
  return std::string(written.substr(0, user)) + std::string(kMask) +
         std::string(written.substr(at));
}

}  // namespace

std::string HideURLCredentials(std::string_view text, std::string_view written) {
  std::string known;
  if (written.find('@') != std::string_view::npos) {
    const std::string masked = MaskWritten(written);
    for (size_t from = 0;;) {
      const size_t hit = text.find(written, from);
      known.append(text.substr(from, hit == std::string_view::npos ? hit : hit - from));
      if (hit == std::string_view::npos) break;
      known += masked;
      from = hit + written.size();
    }
    text = known;
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (IsBlank(c)) {
      out += c;
      i++;
    } else if (IsQuote(c)) {
      const size_t close = text.find_first_of(std::string{c, '\n'}, i + 1);
      out += c;
      if (close == std::string_view::npos || text[close] != c) {
        i++;
        continue;
      }
      MaskWord(text.substr(i + 1, close - i - 1), &out);
      out += c;
      i = close + 1;
    } else {
      size_t j = i;
      while (j < text.size() && !IsBlank(text[j]) && !IsQuote(text[j])) j++;
      MaskWord(text.substr(i, j - i), &out);
      i = j;
    }
  }
  return out;
}

}  // namespace th::util
