#include "inst/props.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>

#include "inst/runes.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

bool IsBlankLine(std::string_view line) { return util::TrimSpace(line).empty(); }

// A file that is not UTF-8 is read the way the game reads it: as ISO-8859-1, one
// character per byte (non-ASCII text in it is meant to be \u escapes).
std::string Latin1ToUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) runes::Append(&out, c);
  return out;
}

Status CheckPropsEncoding(std::string_view data, const fs::path& path) {
  bool bom = data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF");
  if (bom || data.find('\0') != std::string_view::npos) {
    return Errorf(
        "{} 是 UTF-16 编码（或者不是文本文件），服务器读不懂它，Tarnhold 也不会去改它；"
        "请用文本编辑器把它另存为 UTF-8 编码再试",
        path.filename().string());
  }
  return Ok();
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One \uXXXX escape, or a surrogate pair above U+FFFF; lower-case hex.
void AppendUEscape(std::string* out, char32_t r) {
  if (r <= 0xFFFF) {
    *out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    return;
  }
  char32_t v = r - 0x10000;
  *out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
}

}  // namespace

int parseUEscape(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || (s[i + 1] != 'u' && s[i + 1] != 'U')) return -1;
  return runes::Hex4(s, i + 2);
}

std::string unescapeUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int u = parseUEscape(s, i);
    if (u < 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    i += 6;
    if (runes::IsHighSurrogate(u)) {
      int lo = parseUEscape(s, i);
      if (runes::IsLowSurrogate(lo)) {
        runes::Append(&out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00));
        i += 6;
        continue;
      }
      runes::Append(&out, runes::kReplacement);
      continue;
    }
    runes::Append(&out, static_cast<char32_t>(u));  // a lone low surrogate becomes U+FFFD
  }
  return out;
}

std::string escapeUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    size_t len;
    char32_t r = runes::Decode(s, i, &len);
    i += len;
    // The reader trims the value's text and decodes every "\uXXXX": a blank at either
    // end and a backslash that starts such a sequence are escaped to come back as set.
    const bool edge = start == 0 || i == s.size();
    if (r >= 0x80 || r == '\r' || r == '\n' ||
        (edge && IsAsciiSpace(static_cast<char>(r))) ||
        (r == '\\' && parseUEscape(s, start) >= 0)) {
      AppendUEscape(&out, r);
    } else {
      out.push_back(static_cast<char>(r));
    }
  }
  return out;
}

std::string escapeJavaValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const bool first = i == 0;
    size_t len;
    char32_t r = runes::Decode(s, i, &len);
    i += len;
    if (r == '\\') {
      out += "\\\\";
    } else if (r >= 0x80 || r < 0x20 || r == 0x7F || (first && r == ' ')) {
      AppendUEscape(&out, r);
    } else {
      out.push_back(static_cast<char>(r));
    }
  }
  return out;
}

Props ParseProps(std::string_view data) {
  Props p;
  const bool latin1 = !util::ValidUTF8(data);
  size_t start = 0;
  for (;;) {
    size_t lf = data.find('\n', start);
    std::string_view line =
        data.substr(start, lf == std::string_view::npos ? data.npos : lf - start);
    // CR LF counts as one line end; a lone CR stays inside its line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string decoded = latin1 ? Latin1ToUTF8(line) : std::string(line);
    std::string_view text = decoded;
    std::string_view t = util::TrimSpace(text);
    propLine pl;
    pl.raw = std::string(line);  // every line read is written back byte for byte
    size_t eq = text.find('=');
    if (!t.empty() && t.front() != '#' && t.front() != '!' && eq != std::string_view::npos) {
      pl.key = std::string(util::TrimSpace(text.substr(0, eq)));
      pl.val = unescapeUnicode(util::TrimSpace(text.substr(eq + 1)));
      pl.isKV = true;
    }
    p.lines.push_back(std::move(pl));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  while (!p.lines.empty() && !p.lines.back().isKV && IsBlankLine(p.lines.back().raw)) {
    p.lines.pop_back();
  }
  return p;
}

Result<Props> LoadProps(const fs::path& path) {
  auto data = util::ReadFile(path);
  if (!data) {
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return Props{};  // missing: an empty file
    return data.error();
  }
  if (Status s = CheckPropsEncoding(*data, path); !s) return s.error();
  return ParseProps(*data);
}

Status EditProps(const fs::path& path, const std::function<Status(Props&)>& change) {
  util::FileLock lock(path);
  auto props = LoadProps(path);
  if (!props) return props.error();
  if (Status s = change(*props); !s) return s;
  return props->Save(path);
}

std::optional<std::string> Props::Get(std::string_view key) const {
  for (const auto& l : lines) {
    if (l.isKV && l.key == key) return l.val;
  }
  return std::nullopt;
}

Status Props::Set(std::string_view key, std::string_view value) {
  static const RE2 kKey("[A-Za-z0-9._-]+");
  if (!RE2::FullMatch(key, kKey)) {
    return Errorf("配置项名称只能用字母、数字、点、下划线和连字符: {}", key);
  }
  if (runes::HasControl(value)) {
    return Errorf("配置项 {} 的值里不能有换行、制表符这类控制字符", key);
  }
  for (auto& l : lines) {
    if (l.isKV && l.key == key) {
      if (l.val != value) l.raw.clear();  // rewritten from key and value on save
      l.val = std::string(value);
      return Ok();
    }
  }
  lines.push_back(propLine{.key = std::string(key), .val = std::string(value), .isKV = true});
  return Ok();
}

std::vector<KV> Props::Pairs() const {
  std::vector<KV> out;
  for (const auto& l : lines) {
    if (l.isKV) out.push_back(KV{l.key, l.val});
  }
  return out;
}

std::string Props::Text() const {
  std::string text;
  for (const auto& l : lines) {
    if (l.isKV && l.raw.empty()) {
      text += l.key;
      text += '=';
      text += escapeUnicode(l.val);
    } else {
      text += l.raw;
    }
    text += '\n';
  }
  return text;
}

Status Props::Save(const fs::path& path) const {
  return util::WriteFileAtomic(path, Text(), 0644);
}

Status ForceProp(const fs::path& path, std::string_view key, std::string_view value) {
  util::FileLock lock(path);
  auto props = LoadProps(path);
  if (!props) return props.error();
  if (Status s = props->Set(key, value); !s) return s;
  std::string text = props->Text();
  PropMap seen = JavaProps(text);
  if (auto it = seen.find(key); it == seen.end() || it->second != value) {
    // The full reader takes the last line of a key: one more line after a blank wins.
    text += '\n';
    text += key;
    text += '=';
    text += escapeJavaValue(value);
    text += '\n';
  }
  return util::WriteFileAtomic(path, text, 0644);
}

}  // namespace th::inst
