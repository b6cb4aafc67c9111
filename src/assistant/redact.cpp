/*
 * Masks text and JSON before the assistant sees it. Redactor::mask runs ordered passes over one
 * string: stored secrets, the program and home folders, user and computer names, private
 * addresses, known token shapes, long mixed-case runs, and finally secret assignments line by
 * line. The order matters: stored secrets go first so no earlier pass alters them, and folders go
 * before the name patterns. Text and Value fetch the stored secrets from the Secrets callback when
 * it is set. Value applies ops::Redact first and then masks every string in the tree. JSON
 * re-parses the dumped value into that tree form.
 */
#include "assistant/redact.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ops/oplog.h"
#include "util/text.h"

namespace th::assistant {

namespace {

// Every pattern of the masking, compiled once.
struct Patterns {
  // Names and addresses.
  RE2 profile{R"((?i)([a-z]:[\\/]+(?:Users|Documents and Settings)[\\/]+)([^\\/\s"'<>|:*?]+))"};
  // Only the first path segment after the prefix is replaced; group 1 keeps the prefix itself.
  RE2 homes{R"((/home/|/Users/)([^/\s"'<>|:*?]+))"};
  RE2 userVar{R"((?i)\b(USERNAME|USER|LOGNAME|user\.name)(\s*[=:]\s*)([^\s,;"']+))"};
  RE2 hostVar{R"((?i)\b(COMPUTERNAME|USERDOMAIN|HOSTNAME)(\s*[=:]\s*)([^\s,;"']+))"};
  // Matches dotted quads whose octets are 0 to 255 written without leading zeros.
  RE2 ipv4{R"(\b(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(?:\.(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}\b)"};
  // This pattern is loose and also matches clock times such as "12:30:45". Each match is therefore
  // checked by privateIP, and a text that does not parse stays unchanged.
  RE2 ipv6{R"((?i)\b[0-9a-f]{0,4}(?::[0-9a-f]{0,4}){2,7}(?:%[\w.]+)?)"};
  // Token shapes, in the order they are applied.
  std::array<RE2, 7> tokens{{
      RE2{R"(\b[spra]k-[A-Za-z0-9_\-]{16,})"},
      RE2{R"(\$2[aby]?\$\d{2}\$[A-Za-z0-9./]{53})"},
      RE2{R"(\b(?:gh[pousr]|github_pat)_[A-Za-z0-9_]{20,})"},
      RE2{R"(\beyJ[A-Za-z0-9_\-]{7,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})"},
      RE2{R"(\b[0-9a-fA-F]{32}\.[A-Za-z0-9]{16}\b)"},
      RE2{R"(\b[MNO][A-Za-z0-9]{23,27}\.[\w\-]{6}\.[\w\-]{27,40}\b)"},
      RE2{R"(\bAKIA[0-9A-Z]{16}\b)"},
  }};
  // A run of 40 or more characters is masked only when hasKinds holds for it.
  RE2 longRun{R"([A-Za-z0-9_\-+=]{40,})"};
  // The key may follow anything at a word boundary: a log line's time and thread
  // prefix, or other fields of the same line.
  RE2 assign{
      R"((?i)^(.*?(?:^|[^\w.\-])["']?[\w.\-]*(?:password|passwd|passphrase|secret|token|api[_\-]?key|apikey|credential|webhook)[\w.\-]*["']?\s*[=:]\s*)(.*?)(,?)[ \t]*$)"};
};

// The patterns are built once on first use and never destroyed, so they stay usable during static
// destruction.
const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Replaces each match of `re` for which `pick` (given the matched text) returns a
// replacement; other matches stay.
template <typename F>
std::string replaceEach(std::string_view text, const RE2& re, F pick) {
  std::string out;
  size_t pos = 0, copied = 0;
  re2::StringPiece m;
  re2::StringPiece in(text.data(), text.size());
  // Matching resumes at `pos`; an empty match moves on by one byte so the loop always advances.
  // Matches that `pick` declines are copied later as part of the gap before the next replacement.
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    size_t end = at + m.size();
    std::optional<std::string> repl = pick(std::string_view(m.data(), m.size()));
    if (repl) {
      out.append(text.substr(copied, at - copied));
      out += *repl;
      copied = end;
    }
    pos = end > at ? end : at + 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

void globalReplace(std::string* text, const RE2& re, std::string_view rewrite) {
  // The rewrite may refer to capture groups as \1 and \2.
  RE2::GlobalReplace(text, re, re2::StringPiece(rewrite.data(), rewrite.size()));
}

// A lowercase-only 40-character hex hash lacks upper case and digits together in the right mix, so
// it fails this test and stays visible.
bool hasKinds(std::string_view s) {
  bool lower = false, upper = false, digit = false;
  for (char c : s) {
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    digit |= c >= '0' && c <= '9';
  }
  return lower && upper && digit;
}

// Digits, '-' and '.' only, so values like "-1.5" or "25565" are kept.
bool numberLike(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

// The assignment rule on one line.
std::string maskAssignment(std::string_view line) {
  std::string key, value, comma;
  re2::StringPiece in(line.data(), line.size());
  // Group 1 takes everything up to and including the separator, group 2 the value (lazily), and
  // group 3 an optional trailing comma; trailing blanks are dropped. Example: `db.password:
  // "abc",` becomes `db.password: "***",`.
  if (!RE2::FullMatch(in, P().assign, &key, &value, &comma)) return std::string(line);
  std::string_view v = util::TrimSpace(value);
  if (v.empty() || v == "\"\"" || v == "''" || util::EqualFoldASCII(v, "true") ||
      util::EqualFoldASCII(v, "false") || numberLike(v) || v == "***" || v == "\"***\"") {
    return std::string(line);
  }
  std::string q;
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    q = std::string(1, v.front());
  }
  return key + q + "***" + q + comma;
}

// Reads an address; v4 holds 4 bytes, v6 16. IPv4-mapped IPv6 is returned as IPv4.
struct Addr {
  bool ok = false;
  bool v4 = false;
  std::array<unsigned char, 16> b{};
};

// Anything after '%' (a zone) is dropped, and empty text or text over 64 bytes is rejected. An
// address of the form ::ffff:a.b.c.d is folded into IPv4 so it compares equal to the plain dotted
// form.
Addr parseAddr(std::string_view text) {
  Addr a;
  std::string s(text.substr(0, text.find('%')));
  if (s.empty() || s.size() > 64) return a;
  if (inet_pton(AF_INET, s.c_str(), a.b.data()) == 1) {
    a.ok = a.v4 = true;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) != 1) return a;
  a.ok = true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), mapped, 12) == 0) {
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    std::fill(a.b.begin() + 4, a.b.end(), 0);
    a.v4 = true;
  }
  return a;
}

bool sameAddr(const Addr& x, const Addr& y) {
  return x.v4 == y.v4 && std::memcmp(x.b.data(), y.b.data(), x.v4 ? 4 : 16) == 0;
}

bool loopOrUnspec(const Addr& a) {
  if (a.v4) return a.b[0] == 127 || (a.b[0] | a.b[1] | a.b[2] | a.b[3]) == 0;
  bool zero = std::all_of(a.b.begin(), a.b.begin() + 15, [](unsigned char c) { return c == 0; });
  return zero && (a.b[15] == 0 || a.b[15] == 1);
}

void maskStrings(const Redactor& r, ops::RawValue* v, const std::vector<std::string>& secrets) {
  switch (v->kind) {
    case ops::RawValue::Kind::kString:
      v->text = r.mask(v->text, secrets);
      break;
    case ops::RawValue::Kind::kArray:
      for (auto& item : v->items) maskStrings(r, &item, secrets);
      break;
    case ops::RawValue::Kind::kObject:
      for (auto& [name, member] : v->members) maskStrings(r, &member, secrets);
      break;
    default:
      break;
  }
}

}  // namespace

// Searches a lowercased copy but copies pieces from the original text. Positions match only when
// lowering keeps both lengths, so otherwise the search falls back to exact matching. Matches do
// not overlap.
std::string replaceFold(std::string_view text, std::string_view old, std::string_view repl) {
  if (old.empty() || old.size() > text.size()) return std::string(text);
  std::string low = util::ToLowerUnicode(text), lowOld = util::ToLowerUnicode(old);
  // Where lower case changes a length, positions no longer line up: exact matches only.
  if (low.size() != text.size() || lowOld.size() != old.size()) {
    low = std::string(text);
    lowOld = std::string(old);
  }
  std::string out;
  size_t copied = 0, at = 0;
  while ((at = low.find(lowOld, at)) != std::string::npos) {
    out.append(text.substr(copied, at - copied));
    out.append(repl);
    at += old.size();
    copied = at;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool Redactor::privateIP(std::string_view text) const {
  Addr a = parseAddr(text);
  if (!a.ok) return false;
  // The machine's own addresses count as private, except loopback and unspecified ones. Loopback
  // and unspecified addresses stay visible in every case.
  if (!loopOrUnspec(a)) {
    for (const std::string& own : IPs) {
      Addr o = parseAddr(own);
      if (o.ok && sameAddr(a, o)) return true;
    }
  }
  if (loopOrUnspec(a)) return false;
  const auto& b = a.b;
  if (a.v4) {
    // The ranges are 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10. For example, 172.20
    // masks because 20 & 0xf0 is 16, while 172.32 does not because 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  // The IPv6 ranges are fc00::/7 and fe80::/10.
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::string Redactor::mask(std::string_view in, const std::vector<std::string>& secrets) const {
  if (in.empty()) return std::string();
  std::string t(in);
  // 1. Stored secrets, before anything else can change them.
  for (const std::string& s : secrets) {
    // Stored secrets shorter than 6 bytes are left in the text.
    if (s.size() < 6) continue;
    std::string out;
    size_t copied = 0, at = 0;
    while ((at = t.find(s, at)) != std::string::npos) {
      out.append(t, copied, at - copied);
      out.append(kPhSecret);
      at += s.size();
      copied = at;
    }
    if (copied != 0) t = out + t.substr(copied);
  }
  // 2. Folders, the longer first so a program folder inside the home stays whole.
  std::vector<std::pair<std::string_view, std::string_view>> dirs;
  if (!Base.empty()) dirs.emplace_back(Base, kPhBase);
  if (!Home.empty()) dirs.emplace_back(Home, kPhHome);
  // Longest first: when the program folder lies inside the home folder, the program folder is
  // replaced whole before the home folder is.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
  for (const auto& [dir, ph] : dirs) {
    std::string slashed(dir), doubled;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (char c : dir) {
      doubled += c;
      if (c == '\\') doubled += '\\';
    }
    // Each folder is tried in three spellings: as given, with backslashes turned into slashes, and
    // with backslashes doubled. So C:\Users\x is also found as C:/Users/x and C:\\Users\\x.
    for (const std::string& spelling : {std::string(dir), slashed, doubled}) {
      t = replaceFold(t, spelling, ph);
    }
  }
  // 3. User and computer names by pattern.
  const Patterns& p = P();
  globalReplace(&t, p.profile, "\\1<用户名>");
  globalReplace(&t, p.homes, "\\1<用户名>");
  globalReplace(&t, p.userVar, "\\1\\2<用户名>");
  globalReplace(&t, p.hostVar, "\\1\\2<计算机名>");
  // 4. The computer name itself, when it is long enough not to hit ordinary words.
  if (Computer.size() >= 4) t = replaceFold(t, Computer, kPhComputer);
  // 5, 6. Addresses.
  auto ip = [this](std::string_view m) -> std::optional<std::string> {
    if (privateIP(m)) return std::string(kPhIP);
    return std::nullopt;
  };
  t = replaceEach(t, p.ipv4, ip);
  // Any IPv6 candidate needs at least two colons, so the pass is skipped for text with fewer.
  if (std::count(t.begin(), t.end(), ':') > 1) t = replaceEach(t, p.ipv6, ip);
  // 7. Token shapes.
  for (const RE2& re : p.tokens) globalReplace(&t, re, "***");
  // 8. Long runs that mix lower case, upper case and digits.
  t = replaceEach(t, p.longRun, [](std::string_view m) -> std::optional<std::string> {
    if (hasKinds(m)) return std::string(kPhSecret);
    return std::nullopt;
  });
  // 9. Secret assignments, line by line.
  std::string out;
  out.reserve(t.size());
  size_t from = 0;
  // The text is split on '\n' and the newlines are put back, so a trailing newline leaves an empty
  // last line.
  while (true) {
    size_t nl = t.find('\n', from);
    std::string_view line = std::string_view(t).substr(from, nl == std::string::npos ? std::string::npos : nl - from);
    out += maskAssignment(line);
    if (nl == std::string::npos) break;
    out += '\n';
    from = nl + 1;
  }
  return out;
}

std::string Redactor::Text(std::string_view text) const {
  if (text.empty()) return std::string();
  // Without a Secrets callback, no stored secrets are masked.
  return mask(text, Secrets ? Secrets() : std::vector<std::string>{});
}

ops::RawValue Redactor::Value(const ops::RawValue& v) const {
  ops::RawValue out = ops::Redact(v);
  std::vector<std::string> secrets = Secrets ? Secrets() : std::vector<std::string>{};
  maskStrings(*this, &out, secrets);
  return out;
}

std::string Redactor::JSON(const OrderedJson& v) const { return assistant::JSON(this, v); }

std::string Text(const Redactor* r, std::string_view text) {
  // With no redactor, Text returns the input unchanged and Value applies only ops::Redact.
  return r ? r->Text(text) : std::string(text);
}

ops::RawValue Value(const Redactor* r, const ops::RawValue& v) {
  return r ? r->Value(v) : ops::Redact(v);
}

std::string JSON(const Redactor* r, const OrderedJson& v) {
  std::string encoded = util::Dump(v);
  ops::RawValue raw;
  ops::RawParseError err;
  // If the dump does not parse back, the encoded text is masked as plain text instead.
  if (!ops::ParseRaw(encoded, &raw, &err)) return Text(r, encoded);
  return ops::EncodeRaw(Value(r, raw));
}

}  // namespace th::assistant
