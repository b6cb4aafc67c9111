/*
 * Parses Java .properties text into a PropMap. The data is split into natural lines on CR, LF or
 * CRLF, and blank lines and lines starting with '#' or '!' are skipped. A line ending in an odd
 * number of backslashes is joined with the next, and each logical line is split into key and
 * value, both then unescaped. A repeated key keeps its last value, and javaPropsOf gives nullopt
 * when the file cannot be read.
 */
#include <fmt/format.h>

#include "inst/props.h"
#include "inst/runes.h"
#include "util/files.h"
#include "util/props_kv.h"
#include "util/text.h"

namespace th::inst {

std::vector<std::string> splitNaturalLines(std::string_view data) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      // CRLF counts as one break, and a lone CR or LF each ends a line, so "a\n\nb" gives "a", ""
      // and "b".
      if (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // The last piece is always pushed, so empty input gives one empty line and "a\n" gives "a" and
  // "".
  out.push_back(std::move(cur));
  return out;
}

std::pair<std::string, std::string> splitJavaKV(std::string_view line) {
  auto [key, value] = util::SplitPropsKV(line);
  return {std::string(key), std::string(value)};
}

std::string unescapeJava(std::string_view s) {
  // With no backslash there is nothing to unescape.
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  // The \u escape at s[i] ("\u" and exactly four hex digits), or -1.
  auto uescape = [&](size_t i) {
    if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    return runes::Hex4(s, i + 2);
  };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a backslash at the very end is dropped
    char n = s[i + 1];
    if (n == 'u') {
      int u = uescape(i);
      if (u < 0) {
        out += "\\u";
        i += 2;
        continue;
      }
      i += 6;
      if (runes::IsHighSurrogate(u)) {
        int lo = uescape(i);
        if (runes::IsLowSurrogate(lo)) {
          runes::Append(&out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
          i += 6;
          continue;
        }
      }
      runes::Append(&out, static_cast<char32_t>(u));  // lone surrogates become U+FFFD
      continue;
    }
    switch (n) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'f':
        out.push_back('\f');
        break;
      // Any other escaped character stands for itself, so "\=" gives "=" and "\\" gives a
      // backslash.
      default:
        out.push_back(n);
    }
    i += 2;
  }
  return out;
}

PropMap JavaProps(std::string_view data) {
  PropMap out;
  std::vector<std::string> lines = splitNaturalLines(data);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(util::StripLeadingPropsBlanks(lines[i]));
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    // An odd count means the last backslash escapes the line break. It is dropped and the next
    // line, without its leading blanks, is appended; advancing i keeps the joined lines from being
    // parsed again. A continuation line that starts with '#' is not a comment.
    while (util::EndsInOddBackslashes(line) && i + 1 < lines.size()) {
      line.pop_back();
      line += util::StripLeadingPropsBlanks(lines[++i]);
    }
    auto [key, value] = splitJavaKV(line);
    // The split happens before unescaping.
    out[unescapeJava(key)] = unescapeJava(value);
  }
  return out;
}

std::optional<PropMap> javaPropsOf(const std::filesystem::path& path) {
  auto data = util::ReadFile(path);
  if (!data) return std::nullopt;
  return JavaProps(*data);
}

}  // namespace th::inst
