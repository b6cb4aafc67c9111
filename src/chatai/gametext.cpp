/*
 * Turns text into lines a Minecraft chat can show. It removes "§" formatting codes and control
 * characters, and maps new lines and tabs to spaces. Fit and fitLine break text by a width
 * estimate (space 4, other ASCII 6, everything else 9), preferring punctuation. Pack and breakAt
 * break text by rune count. Tellraw builds a tellraw command whose two strings are escaped by
 * jsonText, so everything sent passes through clean32 first.
 */
#include "chatai/gametext.h"

#include <algorithm>

#include "chatai/runes.h"
#include "util/text.h"

namespace th::chatai {
namespace {

bool in(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

constexpr std::u32string_view kSentenceEnds = U"。！？；!?;";
constexpr std::u32string_view kClauseEnds = U"，、：,:）)";
constexpr std::u32string_view kFullWidthMarks = U"。！？；，、：";
constexpr std::u32string_view kLineStartMarks = U"。！？；，、：）";
constexpr std::u32string_view kBreakMarks = U"。！？；，、.!?;, ）)";
constexpr std::u32string_view kEllipsis = U"……";

// "hello" is 30 units wide and "你好" is 18.
int width(char32_t c) { return c == U' ' ? 4 : c < 0x80 ? 6 : 9; }
int width(std::u32string_view t) {
  int w = 0;
  for (char32_t c : t) w += width(c);
  return w;
}

std::u32string_view trim(std::u32string_view t) {
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  return t;
}

// Drops C0 and C1 controls, DEL, kBadRune and the line and paragraph separators U+2028 and U+2029.
bool dropped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == kBadRune || c == 0x2028 || c == 0x2029;
}

std::u32string clean32(std::u32string_view t) {
  std::u32string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    char32_t c = t[i];
    // "§cRed" becomes "Red"; a "§" at the very end simply ends the text.
    if (c == U'§') {
      ++i;  // the formatting code after it goes too
    } else if (c == U'\n' || c == U'\r' || c == U'\t') {
      out.push_back(U' ');
    } else if (!dropped(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// The lines of a text, CR LF taken as LF.
std::vector<std::string_view> splitLines(std::string_view text, std::string* storage) {
  *storage = std::string(text);
  // Removes only the CR of each CR LF; a lone CR stays and clean32 later turns it into a space.
  for (size_t at = 0; (at = storage->find("\r\n", at)) != std::string::npos;) storage->erase(at, 1);
  std::vector<std::string_view> out;
  std::string_view s = *storage;
  // A text ending in "\n" yields a last empty line, and an empty text yields one empty line.
  for (size_t from = 0;;) {
    size_t nl = s.find('\n', from);
    out.push_back(
        s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// Takes the longest prefix within budget, or one rune if nothing fits. Cut points are only
// considered once the width reaches 40% of budget. They score 4 for a sentence end outside
// parentheses, 3 for a clause end outside parentheses, 2 at or before a space, and 1 for a
// full-width mark. Ties go to the later point.
std::pair<std::u32string, std::u32string> fitLine32(std::u32string_view t, int budget) {
  size_t n = 0;
  for (int w = 0; n < t.size() && w + width(t[n]) <= budget; ++n) w += width(t[n]);
  if (n == t.size()) return {std::u32string(t), {}};
  const bool forced = n == 0;
  if (forced) n = 1;
  size_t best = 0;
  int bestScore = 0, depth = 0, w = 0;
  for (size_t k = 1; k <= n; ++k) {
    const char32_t ch = t[k - 1];
    w += width(ch);
    if (ch == U'(' || ch == U'（') {
      ++depth;
    } else if ((ch == U')' || ch == U'）') && depth > 0) {
      --depth;
    }
    if (10 * w < 4 * budget) continue;
    const char32_t next = k < t.size() ? t[k] : 0;
    int score = 0;
    if (depth == 0 && in(ch, kSentenceEnds)) {
      score = 4;
    } else if (depth == 0 && in(ch, kClauseEnds)) {
      score = 3;
    } else if (ch == U' ' || next == U' ') {
      score = 2;
    } else if (in(ch, kFullWidthMarks)) {
      score = 1;
    }
    if (score > 0 && score >= bestScore) {
      best = k;
      bestScore = score;
    }
  }
  size_t cut = best;
  // With no scored point, a line-opening mark right after the fitting prefix pulls the last
  // fitting rune down with it, so the mark does not start a line alone.
  if (cut == 0) cut = !forced && n >= 2 && in(t[n], kLineStartMarks) ? n - 1 : n;
  return {std::u32string(trim(t.substr(0, cut))), std::u32string(trim(t.substr(cut)))};
}

// Counts runes, not widths. With n = 10 it looks back over t[9] to t[6] for a break mark and cuts
// after it, else cuts at 10.
std::pair<std::u32string, std::u32string> breakAt32(std::u32string_view t, size_t n) {
  if (t.size() <= n) return {std::u32string(t), {}};
  size_t cut = n;
  for (size_t p = n; p > n * 6 / 10; --p) {
    if (in(t[p - 1], kBreakMarks)) {
      cut = p;
      break;
    }
  }
  return {std::u32string(trim(t.substr(0, cut))), std::u32string(trim(t.substr(cut)))};
}

}  // namespace

// Head and text pass through jsonText; target and colour are inserted as given.
std::string Tellraw(std::string_view target, std::string_view head, std::string_view text,
                    std::string_view colour) {
  return fmt::format(
      R"(tellraw {} {{"text":"{}","color":"aqua","extra":[{{"text":"{}","color":"{}"}}]}})", target,
      jsonText(head), jsonText(text), colour);
}

std::string cleanText(std::string_view text) { return Encode(clean32(Decode(text))); }

std::string jsonText(std::string_view text) {
  std::string out;
  for (char32_t c : clean32(Decode(text))) {
    if (c == U'\\' || c == U'"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      const unsigned v = static_cast<unsigned>(c) - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    }
  }
  return out;
}

// "## **Hi**" becomes "Hi" and "- `x`" becomes "· x"; the marks are removed wherever they appear
// in the line.
std::string mdLine(std::string_view line) {
  std::string_view t = util::TrimSpace(line);
  while (t.starts_with('#')) t.remove_prefix(1);
  t = util::TrimSpace(t);
  std::string out;
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) {
    out = "· " + std::string(util::TrimSpace(t.substr(2)));
  } else {
    out = std::string(t);
  }
  for (std::string_view mark : {"**", "__", "`"}) {
    for (size_t at = 0; (at = out.find(mark, at)) != std::string::npos;) out.erase(at, mark.size());
  }
  return out;
}

// Cleans and trims each line, drops blank ones, and joins the rest with single spaces.
std::string flat(std::string_view text) {
  std::string storage;
  std::vector<std::string> parts;
  for (std::string_view line : splitLines(text, &storage)) {
    std::string l(util::TrimSpace(cleanText(line)));
    if (!l.empty()) parts.push_back(std::move(l));
  }
  return util::Join(parts, " ");
}

int textWidth(std::string_view text) { return width(Decode(text)); }

// The budget is kChatWidth less the head's width. When a break would leave a tail under a quarter
// of the budget, and the line fits in two, it splits again near the middle (half plus a tenth of
// the budget) if both halves fit. One extra line is collected to detect overflow.
std::vector<std::string> Fit(std::string_view text, std::string_view head) {
  const int headWidth = textWidth(head);
  const int budget = kChatWidth - headWidth;
  std::string storage;
  std::vector<std::u32string> out;
  for (std::string_view line : splitLines(text, &storage)) {
    std::u32string rem(trim(clean32(Decode(line))));
    while (!rem.empty() && out.size() <= kMaxFitLines) {
      auto [first, rest] = fitLine32(rem, budget);
      const int remWidth = width(rem);
      // The width limit equals two budgets, so the line fits in two lines.
      if (!rest.empty() && 4 * width(rest) < budget && remWidth <= 2 * kChatWidth - 2 * headWidth) {
        auto [first2, rest2] = fitLine32(rem, remWidth / 2 + budget / 10);
        if (!rest2.empty() && width(rest2) <= budget) {
          first = std::move(first2);
          rest = std::move(rest2);
        }
      }
      out.push_back(std::move(first));
      if (rest.size() >= rem.size()) break;  // no progress: never loop
      rem = std::move(rest);
    }
  }
  if (out.size() > kMaxFitLines) {
    out.resize(kMaxFitLines);
    std::u32string& last = out.back();
    while (!last.empty() && width(last) + width(kEllipsis) > budget) last.pop_back();
    last += kEllipsis;
  }
  std::vector<std::string> lines;
  for (const auto& l : out) lines.push_back(Encode(l));
  return lines;
}

std::pair<std::string, std::string> fitLine(std::string_view text, int budget) {
  auto [a, b] = fitLine32(Decode(text), budget);
  return {Encode(a), Encode(b)};
}

// Widths here count runes. Successive source lines share an output line, joined by two spaces. A
// piece that fits a fresh line is moved down whole, leftover room under a quarter of width ends
// the line, and otherwise the piece is split at the room left.
Packed Pack(std::string_view text, size_t width, size_t most) {
  width = std::max<size_t>(width, 1);
  std::string storage;
  std::vector<std::u32string> lines;
  std::u32string cur;
  auto emit = [&] {
    lines.push_back(std::move(cur));
    cur.clear();
  };
  auto append = [&](std::u32string_view part) {
    if (!cur.empty()) cur += U"  ";
    cur += part;
  };
  for (std::string_view raw : splitLines(text, &storage)) {
    std::u32string rest(trim(clean32(Decode(mdLine(raw)))));
    while (!rest.empty() && lines.size() <= most) {
      // The room subtracts the two-space joiner when the line already has text.
      const long room = cur.empty() ? static_cast<long>(width)
                                    : static_cast<long>(width) - static_cast<long>(cur.size()) - 2;
      if (static_cast<long>(rest.size()) <= room) {
        append(rest);
        break;
      }
      if (!cur.empty() && rest.size() <= width) {
        emit();
      } else if (room < static_cast<long>(width / 4)) {
        emit();
      } else {
        auto [head, tail] = breakAt32(rest, static_cast<size_t>(std::max(room, 0L)));
        append(head);
        emit();
        rest = std::move(tail);
      }
    }
  }
  if (!cur.empty()) emit();
  Packed out;
  // Overflow keeps most lines and cuts the last to width minus 24 runes (to nothing when width is
  // 24 or less). Trailing spaces are removed before kPackSuffix and cut are set.
  if (lines.size() > most) {
    lines.resize(most);
    out.cut = true;
    if (!lines.empty()) {
      std::u32string& last = lines.back();
      const size_t keep = width > 24 ? width - 24 : 0;
      if (last.size() > keep) last.resize(keep);
      while (!last.empty() && IsSpace(last.back())) last.pop_back();
      last += Decode(kPackSuffix);
    }
  }
  for (const auto& l : lines) out.lines.push_back(Encode(l));
  return out;
}

std::pair<std::string, std::string> breakAt(std::string_view text, size_t n) {
  auto [a, b] = breakAt32(Decode(text), n);
  return {Encode(a), Encode(b)};
}

}  // namespace th::chatai
