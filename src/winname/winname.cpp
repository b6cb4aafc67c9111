/*
 * Judges file names and relative paths by Windows naming rules and gives a case-folded form of a
 * path for comparisons. Upper is the shared helper: it upper-cases ASCII letters itself and other
 * decoded characters through a C.UTF-8 locale, copying undecodable bytes unchanged. Reserved
 * upper-cases the name and cuts it down to its base before matching device names. OK checks the
 * length, the last character and each byte, then calls Reserved. PathOK runs OK on each
 * "/"-separated part, and Fold maps "\" to "/" before calling Upper.
 */
#include "winname/winname.h"

#include <locale.h>
#include <wctype.h>

#include "util/text.h"

namespace th::winname {
namespace {

// Decodes one UTF-8 sequence at `s[i]`; an invalid byte is returned alone as -1.
long DecodeRune(std::string_view s, size_t i, size_t* len) {
  char32_t r;
  return util::DecodeRune(s, i, &r, len) ? static_cast<long>(r) : -1;
}

void EncodeRune(long r, std::string* out) { util::AppendRune(out, static_cast<char32_t>(r)); }

// Unicode upper case through the C library's UTF-8 character tables; bytes that are not
// UTF-8 stay as they are.
std::string Upper(std::string_view s) {
  // Made once, on the first call, and shared by every later call; when the locale cannot be made,
  // non-ASCII characters are kept unchanged.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    long r = DecodeRune(s, i, &len);
    if (r < 0) {
      out.push_back(s[i]);
    } else if (r < 0x80) {
      // ASCII is mapped by hand, 'a'..'z' minus 32, so its result does not depend on the locale.
      out.push_back(r >= 'a' && r <= 'z' ? static_cast<char>(r - 32) : static_cast<char>(r));
    } else {
      long up = utf8 != static_cast<locale_t>(0)
                    ? static_cast<long>(towupper_l(static_cast<wint_t>(r), utf8))
                    : r;
      EncodeRune(up, &out);
    }
    i += len;
  }
  return out;
}

constexpr std::string_view kForbidden = "<>:\"/\\|?*";

}  // namespace

bool Reserved(std::string_view name) {
  std::string base = Upper(name);
  // The base ends at the first dot, so "nul.tar.gz" gives "NUL", and "con .txt" gives "CON "
  // before its trailing spaces go.
  if (size_t dot = base.find('.'); dot != std::string::npos) base.resize(dot);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == dev) return true;
  }
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  std::string_view last = std::string_view(base).substr(3);
  // "COM1" leaves "1" and is reserved; "COM10" leaves two bytes, which match neither a digit nor a
  // superscript, so it is not.
  if (last.size() == 1) return last[0] >= '0' && last[0] <= '9';
  // ¹ ² ³ (U+00B9, U+00B2, U+00B3).
  return last == "\xC2\xB9" || last == "\xC2\xB2" || last == "\xC2\xB3";
}

bool OK(std::string_view name) {
  if (name.empty()) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (char c : name) {
    // The cast keeps bytes from 0x80 up, which are parts of UTF-8 characters, from counting as
    // control characters.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (kForbidden.find(c) != std::string_view::npos) return false;
  }
  return !Reserved(name);
}

bool PathOK(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    size_t slash = path.find('/');
    // With no slash, substr takes the whole rest; an empty part, from "a//b", a leading "/" or a
    // trailing "/", fails OK.
    if (!OK(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string Fold(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    // "mods\\a.jar" becomes "MODS/A.JAR".
    if (c == '\\') c = '/';
  }
  return Upper(s);
}

}  // namespace th::winname
