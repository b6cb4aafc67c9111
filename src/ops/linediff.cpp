/*
 * Builds a line diff in stages. Both texts have CRLF turned into LF and are split into lines, and
 * the lines they share at the start and end are set aside. The changed middle is matched with a
 * longest-common-subsequence table, unless old × new lines would exceed kLineDiffMaxCells. The
 * marked lines are then cut down to those within `context` of a change, grouped under numbered
 * hunk headers, and trimmed to `max_lines`. Every line number refers to the old text.
 */
#include "ops/linediff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace th::ops {
namespace {

// One marked line of the diff before context filtering; the number of the first line in a hunk
// becomes that hunk's header.
struct Line {
  char mark;  // ' ', '-' or '+'
  std::string_view text;
  int number;
};

// One trailing newline is dropped, so "a\nb\n" and "a\nb" both give two lines while "a\n\n" gives
// "a" and an empty line; empty text gives no lines. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> SplitLines(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view s = text;
  if (s.empty()) return out;
  if (s.back() == '\n') s.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    out.push_back(
        s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// A CR is dropped only when an LF follows it, so a lone CR stays part of its line.
std::string Normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string LineDiff(std::string_view old_text, std::string_view new_text, int context,
                     int max_lines) {
  // The raw texts are compared before normalising, so texts that differ only in CRLF versus LF
  // still go through the diff; no line gets marked, and the result is "".
  if (old_text == new_text) return "";
  std::string old_norm = Normalise(old_text), new_norm = Normalise(new_text);
  std::vector<std::string_view> a = SplitLines(old_norm), b = SplitLines(new_norm);

  size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  size_t suf = 0;
  // `pre` never exceeds either size, so these subtractions cannot wrap, and the suffix can never
  // overlap the prefix.
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) {
    ++suf;
  }

  std::vector<Line> lines;
  for (size_t i = 0; i < pre; ++i) lines.push_back({' ', a[i], static_cast<int>(i + 1)});
  size_t n = a.size() - pre - suf, m = b.size() - pre - suf;
  auto old_line = [&](size_t i) { return a[pre + i]; };
  auto new_line = [&](size_t j) { return b[pre + j]; };
  // Number of an old line (from 1), and of the old line an added line stands before.
  auto num = [&](size_t i) { return static_cast<int>(pre + i + 1); };
  // Example: 3000 changed old lines × 2000 new is 6,000,000 cells, over the limit, so every old
  // line is marked removed and every new line added; the added lines carry the number of the old
  // line just after the removed block.
  if (static_cast<long long>(n) * static_cast<long long>(m) > kLineDiffMaxCells) {
    for (size_t i = 0; i < n; ++i) lines.push_back({'-', old_line(i), num(i)});
    for (size_t j = 0; j < m; ++j) lines.push_back({'+', new_line(j), num(n)});
  } else {
    // lcs[i][j]: the longest common sequence of old[i..] and new[j..].
    std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
    auto at = [&](size_t i, size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
    // The table is filled from the bottom-right, so at(i+1, ·) and at(·, j+1) are ready when
    // needed; the extra last row and column stay 0.
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        at(i, j) = old_line(i) == new_line(j) ? at(i + 1, j + 1) + 1
                                              : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      if (i < n && j < m && old_line(i) == new_line(j)) {
        lines.push_back({' ', old_line(i), num(i)});
        ++i, ++j;
      } else if (i >= n || (j < m && at(i + 1, j) < at(i, j + 1))) {
        lines.push_back({'+', new_line(j), num(i)});
        ++j;
      } else {
        lines.push_back({'-', old_line(i), num(i)});
        ++i;
      }
    }
  }
  for (size_t k = a.size() - suf; k < a.size(); ++k) {
    lines.push_back({' ', a[k], static_cast<int>(k + 1)});
  }

  std::vector<bool> shown(lines.size(), false);
  // A negative context counts as 0, so only the changed lines are shown.
  long long ctx = std::max(context, 0);
  for (size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].mark == ' ') continue;
    long long lo = std::max<long long>(0, static_cast<long long>(k) - ctx);
    long long hi = std::min<long long>(static_cast<long long>(lines.size()) - 1,
                                       static_cast<long long>(k) + ctx);
    for (long long x = lo; x <= hi; ++x) shown[x] = true;
  }

  std::vector<std::string> out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (!shown[k]) continue;
    // A header opens each run of consecutive shown lines and carries the number of the first line
    // in that run.
    if (k == 0 || !shown[k - 1]) out.push_back(fmt::format("@@ 第 {} 行 @@", lines[k].number));
    out.push_back(fmt::format("{} {}", lines[k].mark, lines[k].text));
  }
  if (max_lines > 0 && static_cast<long long>(out.size()) > max_lines) {
    // Example: 10 output lines with max_lines 6 keep the first 6 and add a note for the other 4;
    // the note is an extra line, so 7 lines are returned.
    size_t left = out.size() - static_cast<size_t>(max_lines);
    out.resize(static_cast<size_t>(max_lines));
    out.push_back(fmt::format("……（还有 {} 行没有显示）", left));
  }
  return util::Join(out, "\n");
}

}  // namespace th::ops
