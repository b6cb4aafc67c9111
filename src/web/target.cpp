#include "web/target.h"

#include <string>

namespace th::web {

namespace {

// Decodes one path segment; false for a malformed escape or an escape that stands for a
// separator or NUL (a segment that would read differently once decoded elsewhere).
bool DecodeSegment(std::string_view seg, std::string* out) {
  out->clear();
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      out->push_back(seg[i]);
      continue;
    }
    if (i + 2 >= seg.size()) return false;
    int hi = HexDigit(seg[i + 1]);
    int lo = HexDigit(seg[i + 2]);
    if (hi < 0 || lo < 0) return false;
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\' || c == '\0') return false;
    out->push_back(c);
    i += 2;
  }
  return true;
}

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool AcceptableTarget(std::string_view method, std::string_view target) {
  if (target == "*") return method == "OPTIONS";
  if (target.empty() || target.front() != '/') return false;
  // Raw control bytes and spaces have no place in a target; only escapes may stand
  // for them.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return false;
  }
  std::string_view path = target.substr(0, target.find('?'));
  if (path.find('#') != std::string_view::npos) return false;
  if (path == "/") return true;
  path.remove_prefix(1);
  std::string decoded;
  while (true) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    // Only the last segment may be empty: "/fonts/" names a folder, "//" names nothing.
    if (seg.empty() && !last) return false;
    if (!DecodeSegment(seg, &decoded)) return false;
    if (decoded == "." || decoded == "..") return false;
    if (last) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace th::web
