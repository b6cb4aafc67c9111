/*
 * Reads JSON without building a tree. Values stay views into the caller's text, found by scanning
 * for their extent, and are decoded only on request. Valid makes the scanners' assumptions hold;
 * Object, Elements and the Read functions expect well-formed input and stop quietly where the text
 * ends early. AppendQuoted and Quote work the other way, writing a string as a JSON literal.
 */
#include "ai/rawjson.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace th::ai::rawjson {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) i++;
  return i;
}

// Index just past the string literal that starts at s[i] (a double quote).
size_t SkipString(std::string_view s, size_t i) {
  // A backslash skips the next byte, so an escaped quote does not end the string. An unterminated
  // string runs to the end of the text.
  for (i++; i < s.size(); i++) {
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at s[i..i+4) as a code unit, or -1.
int Hex4(std::string_view s, size_t i) {
  // A short input or a non-hex digit gives -1, which DecodeString turns into U+FFFD.
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; k++) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// ASCII case-insensitive equality without copying (this runs for every member read).
bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool Valid(std::string_view text) {
  // The parser takes a NUL byte for the end of its input; JSON text never holds one
  // (not even inside strings), so refuse it before the rest could pass unchecked.
  if (text.find('\0') != std::string_view::npos) return false;
  // Deeper documents are refused before the parser sees them: other code may hand
  // what it keeps to recursive writers.
  size_t depth = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      i = SkipString(text, i);
      continue;
    }
    // Only brackets outside strings count toward the depth. A stray closer at depth 0 is not
    // counted and is left for accept to refuse.
    if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == '}' || c == ']') && depth > 0) {
      depth--;
    }
    i++;
  }
  // accept checks the whole text without building a document.
  return nlohmann::json::accept(text.begin(), text.end());
}

std::string_view Trim(std::string_view text) {
  size_t b = SkipSpace(text, 0);
  size_t e = text.size();
  while (e > b && IsSpace(text[e - 1])) e--;
  return text.substr(b, e - b);
}

size_t ValueLength(std::string_view s) {
  if (s.empty()) return 0;
  char c = s[0];
  if (c == '"') return SkipString(s, 0);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (size_t i = 0; i < s.size();) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        // Brackets are matched by count, not by kind, which is enough for text that passed Valid.
        if (--depth == 0) return i + 1;
      }
      i++;
    }
    return s.size();
  }
  // Numbers, true, false and null run until white space, a comma or a closing bracket. For "12, 3"
  // the length is 2.
  size_t i = 0;
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') i++;
  return i;
}

bool IsObject(std::string_view v) { return !v.empty() && v[0] == '{'; }
bool IsArray(std::string_view v) { return !v.empty() && v[0] == '['; }
bool IsString(std::string_view v) { return !v.empty() && v[0] == '"'; }
// An empty view counts as null. Object::Get returns an empty view for a missing member, so absent
// and null read the same.
bool IsNull(std::string_view v) { return v.empty() || v == "null"; }

bool DecodeString(std::string_view v, std::string* out) {
  if (!IsString(v) || v.size() < 2) return false;
  // The quotes are cut by position, so v must be a complete literal, such as one whose length
  // ValueLength returned.
  std::string_view body = v.substr(1, v.size() - 2);
  out->clear();
  out->reserve(body.size());
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    // A backslash at the very end is dropped.
    if (++i >= body.size()) break;
    switch (body[i]) {
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        int u = Hex4(body, i + 1);
        if (u < 0) {
          util::AppendRune(out, 0xFFFD);
          break;
        }
        i += 4;
        char32_t rune = char32_t(u);
        if (u >= 0xD800 && u < 0xDC00) {
          int lo = -1;
          if (i + 2 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u') {
            lo = Hex4(body, i + 3);
          }
          if (lo >= 0xDC00 && lo < 0xE000) {
            rune = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
            i += 6;
          } else {
            rune = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u < 0xE000) {
          rune = 0xFFFD;
        }
        util::AppendRune(out, rune);
        break;
      }
      default: out->push_back(body[i]);  // \" \\ \/
    }
  }
  return true;
}

Object::Object(std::string_view v) {
  if (!IsObject(v)) return;
  members_.reserve(8);
  size_t i = SkipSpace(v, 1);
  while (i < v.size() && v[i] == '"') {
    size_t key_end = SkipString(v, i);
    // Keys stay raw, escapes included, and are decoded only when Get or GetExact compares them.
    std::string_view key = v.substr(i + 1, key_end - i - 2);
    i = SkipSpace(v, key_end);
    // Parsing stops at the first malformed spot, keeping the members read so far.
    if (i >= v.size() || v[i] != ':') return;
    i = SkipSpace(v, i + 1);
    size_t n = ValueLength(v.substr(i));
    members_.emplace_back(key, v.substr(i, n));
    i = SkipSpace(v, i + n);
    if (i >= v.size() || v[i] != ',') return;
    i = SkipSpace(v, i + 1);
  }
}

std::string_view Object::Get(std::string_view name) const {
  std::string_view found;
  std::string decoded;
  for (const auto& [key, value] : members_) {
    bool match;
    // Keys without escapes are compared in place. Only escaped keys are decoded, by re-quoting
    // them for DecodeString.
    if (key.find('\\') == std::string_view::npos) {
      match = FoldEqual(key, name);
    } else {
      std::string quoted;
      quoted.reserve(key.size() + 2);
      quoted.push_back('"');
      quoted.append(key);
      quoted.push_back('"');
      match = DecodeString(quoted, &decoded) && FoldEqual(decoded, name);
    }
    // The scan continues after a match, so among duplicate keys the last one wins. Keys that
    // differ only in ASCII case also count as duplicates here.
    if (match) found = value;
  }
  return found;
}

std::string_view Object::GetExact(std::string_view name) const {
  std::string_view found;
  std::string decoded;
  for (const auto& [key, value] : members_) {
    if (key.find('\\') == std::string_view::npos) {
      if (key == name) found = value;
    } else if (DecodeString("\"" + std::string(key) + "\"", &decoded) && decoded == name) {
      found = value;
    }
  }
  return found;
}

std::vector<std::string_view> Elements(std::string_view v) {
  std::vector<std::string_view> out;
  if (!IsArray(v)) return out;
  size_t i = SkipSpace(v, 1);
  while (i < v.size() && v[i] != ']') {
    size_t n = ValueLength(v.substr(i));
    // A zero length, as a stray comma gives, ends the list instead of looping forever.
    if (n == 0) break;
    out.push_back(v.substr(i, n));
    i = SkipSpace(v, i + n);
    if (i >= v.size() || v[i] != ',') break;
    i = SkipSpace(v, i + 1);
  }
  return out;
}

bool ReadString(std::string_view v, std::string* out) {
  // A missing or null value leaves *out untouched and succeeds, so the caller's default stays.
  if (IsNull(v)) return true;
  return DecodeString(v, out);
}

bool ReadInt(std::string_view v, int64_t* out) {
  if (IsNull(v)) return true;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars must consume the whole value, so 1.5, 1e3 or a number outside int64 fails.
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  *out = n;
  return true;
}

bool ReadBool(std::string_view v, bool* out) {
  if (IsNull(v)) return true;
  if (v == "true") {
    *out = true;
  } else if (v == "false") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

std::string compactJSON(std::string_view text) {
  // Invalid text comes back unchanged. Only valid JSON has the white space outside its strings
  // removed.
  if (!Valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      size_t e = SkipString(text, i);
      out.append(text.substr(i, e - i));
      i = e;
    } else {
      if (!IsSpace(c)) out.push_back(c);
      i++;
    }
  }
  return out;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          if (c < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 0xF]);
          } else {
            out->push_back(char(c));
          }
      }
      i++;
      continue;
    }
    char32_t rune = 0;
    size_t len = 1;
    // When util::DecodeRune refuses the bytes, a replacement is written and only the first byte is
    // skipped, so decoding resumes at the next byte.
    if (!util::DecodeRune(s, i, &rune, &len)) {
      out->append("\xEF\xBF\xBD");
      i += 1;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");  // line separators break JS
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

}  // namespace th::ai::rawjson
