// The list of players who get no music: how the page's text is split and checked
// before it goes into the mod's file, where the mod splits it the same way.
#include <fmt/format.h>

#include <algorithm>

#include "bridge/config.h"
#include "util/text.h"
#include "util/text_space.h"

namespace th::bridge {

namespace {

// A name of a player is at most 16 characters, a dashed UUID 36.
constexpr size_t kMaxName = 36;
constexpr size_t kMaxExclude = 512;

// The length of the separator at s[i] (",", ";", "，", "；" or white space), or 0.
size_t SeparatorAt(std::string_view s, size_t i) {
  if (s[i] == ',' || s[i] == ';') return 1;
  const std::string_view rest = s.substr(i);
  if (rest.starts_with("，") || rest.starts_with("；")) return 3;
  size_t len = 0;
  return util::IsSpaceAt(s, i, &len) ? len : 0;
}

// A character the file or the mod cannot take in a name: the properties syntax's
// escape, separators and comment marks, and control characters.
bool Forbidden(char32_t r) {
  return r == U'\\' || r == U'=' || r == U'#' || r == U'!' || r == U':' || util::IsControlRune(r);
}

// The character in single quotes with escapes, as people read it in a message: '=',
// '\t', '\x01', '\u0085'.
std::string QuoteRune(char32_t r) {
  switch (r) {
    case U'\a':
      return "'\\a'";
    case U'\b':
      return "'\\b'";
    case U'\f':
      return "'\\f'";
    case U'\n':
      return "'\\n'";
    case U'\r':
      return "'\\r'";
    case U'\t':
      return "'\\t'";
    case U'\v':
      return "'\\v'";
    case U'\\':
      return "'\\\\'";
    case U'\'':
      return "'\\''";
    default:
      break;
  }
  if (r < 0x80 && !util::IsControlRune(r)) return fmt::format("'{}'", static_cast<char>(r));
  if (r < 0x80) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
  if (util::IsControlRune(r)) return fmt::format("'\\u{:04x}'", static_cast<unsigned>(r));
  std::string out = "'";
  util::AppendRune(&out, r);
  return out + "'";
}

}  // namespace

std::vector<std::string> ExcludeNames(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t sep = SeparatorAt(text, i);
    if (sep == 0) {
      ++i;
      continue;
    }
    if (i > start) names.emplace_back(text.substr(start, i - start));
    i += sep;
    start = i;
  }
  if (start < text.size()) names.emplace_back(text.substr(start));
  return names;
}

Result<std::string> NormalizeExclude(std::string_view typed) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_lower;
  for (std::string& name : ExcludeNames(typed)) {
    if (util::RuneCount(name) > kMaxName) {
      return Errorf("「{}」太长了：玩家名最多 16 个字符，UUID 36 个", name);
    }
    for (size_t i = 0; i < name.size();) {
      char32_t r = 0;
      size_t len = 1;
      if (!util::DecodeRune(name, i, &r, &len)) r = U'\uFFFD';
      if (Forbidden(r)) return Errorf("「{}」里有不能用的字符 {}", name, QuoteRune(r));
      i += len;
    }
    std::string lower = util::ToLowerUnicode(name);
    if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
    kept_lower.push_back(std::move(lower));
    kept.push_back(std::move(name));
  }
  std::string out = util::Join(kept, ",");
  if (out.size() > kMaxExclude) return Error("排除名单太长了");
  return out;
}

}  // namespace th::bridge
