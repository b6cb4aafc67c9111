// Reading and editing .properties lines. Entries are computed from the lines on every
// call rather than kept, so that a Props is nothing but its lines and two flags.
#include "bridge/props.h"

#include <algorithm>
#include <charconv>

#include "util/files.h"
#include "util/props_kv.h"
#include "util/text.h"

namespace th::bridge {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool IsEntryStart(std::string_view line) {
  std::string_view s = util::StripLeadingPropsBlanks(line);
  return !s.empty() && s.front() != '#' && s.front() != '!';
}

// The code unit of four hex digits at s[i], or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 4, v, 16);
  return ec == std::errc() && end == s.data() + i + 4 ? static_cast<int>(v) : -1;
}

// The character a backslash followed by `c` stands for ('\0' for none of t, n, r, f).
char ControlEscape(char c) {
  switch (c) {
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 'f':
      return '\f';
    default:
      return '\0';
  }
}

}  // namespace

std::vector<PropEntry> entries(const std::vector<std::string>& lines) {
  std::vector<PropEntry> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!IsEntryStart(lines[i])) continue;
    PropEntry e{.first = i};
    std::string text(util::StripLeadingPropsBlanks(lines[i]));
    while (util::EndsInOddBackslashes(text)) {
      text.pop_back();
      if (i + 1 >= lines.size()) break;  // the file's last line just loses it
      text += util::StripLeadingPropsBlanks(lines[++i]);
    }
    e.last = i;
    auto [key, val] = util::SplitPropsKV(text);
    e.key = unescapeProp(key);
    e.val = unescapeProp(val);
    out.push_back(std::move(e));
  }
  return out;
}

std::string unescapeProp(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) {  // a lone backslash at the very end stays
      out.push_back('\\');
      break;
    }
    const char n = s[i + 1];
    if (n == 'u') {
      const int unit = Hex4(s, i + 2);
      if (unit < 0) {  // "\u" without four digits is a plain "u"
        out.push_back('u');
        i += 2;
        continue;
      }
      // Each escape on its own: surrogate halves are not joined.
      const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
      util::AppendRune(&out, surrogate ? U'\uFFFD' : static_cast<char32_t>(unit));
      i += 6;
      continue;
    }
    const char control = ControlEscape(n);
    out.push_back(control != '\0' ? control : n);
    i += 2;
  }
  return out;
}

std::string escapeProp(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case ' ':
        out += i == 0 ? "\\ " : " ";
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<std::string> Props::Get(std::string_view key) const {
  std::optional<std::string> found;
  for (PropEntry& e : entries(lines)) {
    if (e.key == key) found = std::move(e.val);
  }
  return found;
}

bool Props::Set(std::string_view key, std::string_view value) {
  std::vector<PropEntry> same;
  for (PropEntry& e : entries(lines)) {
    if (e.key == key) same.push_back(std::move(e));
  }
  if (same.size() == 1 && same.front().val == value) return false;
  std::string line = std::string(key) + "=" + escapeProp(value);
  if (same.empty()) {
    size_t at = lines.size();
    while (at > 0 && util::StripLeadingPropsBlanks(lines[at - 1]).empty()) --at;
    // An entry whose last line ends in an odd number of backslashes would take the new
    // line as its continuation. Where nothing but blank lines follows, that backslash
    // means nothing (it is dropped at the end of the file, or continues into a blank
    // line), so dropping it keeps the entry's value and the new key its own line.
    if (at > 0 && util::EndsInOddBackslashes(lines[at - 1])) {
      for (const PropEntry& e : entries(lines)) {
        if (e.first > at - 1 || at - 1 > e.last) continue;
        std::string cut = lines[at - 1].substr(0, lines[at - 1].size() - 1);
        if (e.first < at - 1 || IsEntryStart(cut)) {
          lines[at - 1] = std::move(cut);
        } else {
          // The entry is that backslash alone (an empty key): without it the line would be
          // no entry at all. It keeps its line, and a blank line ends it instead.
          if (at == lines.size()) lines.emplace_back();
          ++at;
        }
        break;
      }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return true;
  }
  // From the last entry back, so that earlier line numbers stay valid.
  const PropEntry& last = same.back();
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(last.first),
              lines.begin() + static_cast<std::ptrdiff_t>(last.last + 1));
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last.first), std::move(line));
  for (size_t k = same.size() - 1; k-- > 0;) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(same[k].first),
                lines.begin() + static_cast<std::ptrdiff_t>(same[k].last + 1));
  }
  return true;
}

bool Props::Delete(std::string_view key) {
  return DeleteWhere([key](std::string_view k) { return k == key; });
}

bool Props::DeleteWhere(const std::function<bool(std::string_view key)>& match) {
  std::vector<PropEntry> all = entries(lines);
  bool removed = false;
  for (size_t k = all.size(); k-- > 0;) {
    if (!match(all[k].key)) continue;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(all[k].first),
                lines.begin() + static_cast<std::ptrdiff_t>(all[k].last + 1));
    removed = true;
  }
  return removed;
}

std::vector<std::string> Props::Keys() const {
  std::vector<std::string> out;
  for (PropEntry& e : entries(lines)) {
    if (std::find(out.begin(), out.end(), e.key) == out.end()) out.push_back(std::move(e.key));
  }
  return out;
}

void Props::Comment(std::string_view text) { lines.push_back("# " + std::string(text)); }

std::string Props::Bytes() const {
  std::string out = bom ? std::string(kBOM) : std::string();
  const std::string_view end = crlf ? "\r\n" : "\n";
  for (const std::string& l : lines) {
    out += l;
    out += end;
  }
  return out;
}

Props ParseProps(std::string_view data) {
  Props p;
  if (data.starts_with(kBOM)) {
    p.bom = true;
    data.remove_prefix(kBOM.size());
  }
  p.crlf = data.find("\r\n") != std::string_view::npos;
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r') {
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
      text.push_back('\n');
    } else {
      text.push_back(data[i]);
    }
  }
  if (text.empty()) return p;
  if (text.back() == '\n') text.pop_back();
  p.lines = util::Split(text, "\n");
  return p;
}

Result<Props> LoadProps(const std::filesystem::path& path) {
  auto data = util::ReadFile(path, kMaxPropsBytes);
  if (!data) return data.error();
  return ParseProps(*data);
}

}  // namespace th::bridge
