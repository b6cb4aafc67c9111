#include "inst/props.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdio>

#include "inst/runes.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

bool IsBlankLine(std::string_view line) { return util::TrimSpace(line).empty(); }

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
    size_t len;
    char32_t r = runes::Decode(s, i, &len);
    i += len;
    if (r == '\r' || r == '\n') {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      char32_t v = r - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                         static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

Props ParseProps(std::string_view data) {
  Props p;
  size_t start = 0;
  for (;;) {
    size_t lf = data.find('\n', start);
    std::string_view line =
        data.substr(start, lf == std::string_view::npos ? data.npos : lf - start);
    // CR LF counts as one line end; a lone CR stays inside its line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = util::TrimSpace(line);
    propLine pl;
    size_t eq = line.find('=');
    if (t.empty() || t.front() == '#' || t.front() == '!' || eq == std::string_view::npos) {
      pl.raw = std::string(line);
    } else {
      pl.key = std::string(util::TrimSpace(line.substr(0, eq)));
      pl.val = unescapeUnicode(util::TrimSpace(line.substr(eq + 1)));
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
  return ParseProps(*data);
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
    if (l.isKV) {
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
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status s = util::WriteFile(tmp, Text(), 0644); !s) return s;
  // rename() replaces the target atomically, so a failed save never loses the file.
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return Error(fmt::format("rename {} {}: {}", tmp.string(), path.string(), ec.message()));
  return Ok();
}

Status ForceProp(const fs::path& path, std::string_view key, std::string_view value) {
  auto props = LoadProps(path);
  if (!props) return props.error();
  if (Status s = props->Set(key, value); !s) return s;
  if (Status s = props->Save(path); !s) return s;
  if (auto m = javaPropsOf(path)) {
    auto it = m->find(key);
    if (it != m->end() && it->second == value) return Ok();
  }
  auto data = util::ReadFile(path);
  if (!data) return data.error();
  std::string text = std::move(*data);
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += '\n';
  text += key;
  text += '=';
  text += escapeUnicode(value);
  text += '\n';
  return util::WriteFile(path, text, 0644);
}

}  // namespace th::inst
