// Log condensing and crash summaries: the warnings, the errors with their first stack
// lines and the last lines of a console, the head and key facts of a crash report, the
// header block of a JVM fatal-error log, and the level of one console line.
#include <fmt/format.h>

#include "diag/diag.h"
#include "diag/patterns.h"
#include "diag/rules.h"
#include "util/text.h"

namespace th::diag {

namespace {

// Stack lines kept per exception, indented lines read after a "Suspected Mod" line, and header
// lines kept from a fatal-error log.
constexpr int kStackKeep = 15;
constexpr int kSuspectLines = 7;
constexpr int kHsErrLines = 40;

// Removes a CR only when an LF follows, so a lone CR stays. The views point into storage, which
// must outlive them. "" gives one empty line, and text ending in LF gives a final empty line.
std::vector<std::string_view> splitLF(std::string_view text, std::string& storage) {
  storage.clear();
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    storage.push_back(text[i]);
  }
  std::vector<std::string_view> out;
  std::string_view s = storage;
  for (size_t from = 0;;) {
    size_t at = s.find('\n', from);
    out.push_back(s.substr(from, at == std::string_view::npos ? at : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return out;
}

// Which lines Condense keeps for their own sake (before the tail is added).
std::vector<bool> selectTelling(const std::vector<std::string>& lines) {
  const Patterns& p = Pats();
  std::vector<bool> sel(lines.size(), false);
  bool in_exception = false;
  int stack = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("[Tarnhold]")) {
      sel[i] = true;
      in_exception = false;
    } else if (has(p.level, l)) {
      sel[i] = true;
      stack = 0;
      in_exception = has(p.exceptionHead, bodyOf(l)) || l.find("Exception") != std::string::npos ||
                     l.find("Error") != std::string::npos;
    } else if (has(p.exceptionHead, l)) {
      sel[i] = true;
      stack = 0;
      in_exception = true;
    } else if (has(p.stackLine, l)) {
      // The counter keeps rising past the limit, so the sixteenth stack line and later ones are
      // dropped until the next head resets it.
      sel[i] = in_exception && stack < kStackKeep;
      ++stack;
    } else {
      in_exception = false;
    }
  }
  return sel;
}

}  // namespace

std::vector<std::string> Condense(const std::vector<std::string>& lines, int tail) {
  std::vector<bool> sel = selectTelling(lines);
  // A tail at least as long as the input selects every line; a tail of zero or less adds none.
  if (tail > 0) {
    size_t from =
        static_cast<size_t>(tail) >= lines.size() ? 0 : lines.size() - static_cast<size_t>(tail);
    for (size_t i = from; i < lines.size(); ++i) sel[i] = true;
  }

  std::vector<std::string> out;
  int dropped = 0, repeat = 0;
  std::string key;
  auto markRepeat = [&] {
    if (repeat > 1) out.back() += fmt::format("  ×{}", repeat);
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!sel[i]) {
      ++dropped;
      continue;
    }
    // A gap closes the current repeat run and clears the key, so identical lines on both sides of
    // an omission are not folded together.
    if (dropped > 0) {
      markRepeat();
      out.push_back(fmt::format("……（省略 {} 行）", dropped));
      dropped = repeat = 0;
      key.clear();
    }
    // Lines are compared without their time prefix, so A, A, A with different timestamps becomes
    // one "A  ×3".
    std::string k = lines[i];
    RE2::Replace(&k, Pats().timePrefix, "");
    if (k == key && repeat > 0) {
      ++repeat;
      continue;
    }
    markRepeat();
    out.push_back(lines[i]);
    key = std::move(k);
    repeat = 1;
  }
  markRepeat();
  if (dropped > 0) out.push_back(fmt::format("……（省略 {} 行）", dropped));
  return out;
}

std::string CrashSummary(std::string_view text) {
  const Patterns& p = Pats();
  std::string storage;
  std::vector<std::string_view> lines = splitLF(text, storage);
  // Without a walkthrough marker, walk stays at the end: the whole report is head, and no key
  // lines are searched.
  size_t walk = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("A detailed walkthrough of the error") != std::string_view::npos) {
      walk = i;
      break;
    }
  }
  std::vector<std::string_view> taken;
  int run = 0;
  for (size_t i = 0; i < walk; ++i) {
    if (has(p.stackLine, lines[i])) {
      // run counts consecutive stack lines; the sixteenth onward are skipped, and any other line
      // resets it.
      if (++run > kStackKeep) continue;
    } else {
      run = 0;
    }
    taken.push_back(lines[i]);
  }
  // Marks where the walkthrough was cut out.
  if (walk < lines.size()) taken.push_back("……");
  for (size_t i = walk; i < lines.size(); ++i) {
    if (!has(p.crashKey, lines[i])) continue;
    taken.push_back(lines[i]);
    if (lines[i].find("Suspected Mod") == std::string_view::npos) continue;
    // Takes up to seven following lines that start with two tabs and stops at the first line that
    // does not.
    for (size_t j = i + 1; j < lines.size() && j <= i + kSuspectLines; ++j) {
      if (!lines[j].starts_with("\t\t")) break;
      taken.push_back(lines[j]);
    }
  }
  std::string out;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += '\n';
    out += taken[i];
  }
  return std::string(util::TrimSpace(out));
}

std::string HsErrSummary(std::string_view text) {
  std::string storage;
  std::vector<std::string_view> lines = splitLF(text, storage);
  std::string out;
  int n = 0;
  bool started = false;
  for (std::string_view l : lines) {
    // Lines before the first '#' are skipped; the first non-'#' line after the block ends the
    // scan, as does the 40-line cap.
    if (!l.starts_with("#")) {
      if (started) break;
      continue;
    }
    started = true;
    if (n > 0) out += '\n';
    out += l;
    if (++n == kHsErrLines) break;
  }
  return out;
}

// The level word comes from whichever of the first two capture groups is non-empty; only WARN maps
// to "warn", and any other captured level maps to "error".
std::string LineLevel(std::string_view line) {
  const Patterns& p = Pats();
  if (auto g = match(p.level, line)) {
    std::string_view word = (*g)[1].empty() ? (*g)[2] : (*g)[1];
    return word == "WARN" ? "warn" : "error";
  }
  // Exception heads and stack lines count as errors even without a level.
  if (has(p.exceptionHead, line) || has(p.stackLine, line)) return "error";
  return "";
}

}  // namespace th::diag
