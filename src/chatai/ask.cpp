// Parsing the text after a trigger prefix: options, question and the resulting action.
#include <re2/re2.h>

#include <array>

#include "chatai/recognize.h"
#include "chatai/runes.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// Option marks: "/", "、" and the full-width "／".
bool isMark(char32_t c) { return c == U'/' || c == U'、' || c == U'／'; }

// Separators: tab, space, ",", ":", and their full-width forms, and every Unicode space.
bool isSep(char32_t c) { return c == U',' || c == U':' || c == U'，' || c == U'：' || IsSpace(c); }

// One option: the word matched exactly, and up to two aliases matched in lower case, where an
// empty slot means no alias.
struct OptName {
  std::string_view canonical;
  std::array<std::string_view, 2> aliases;
};
// Canonical words are matched as typed and aliases case-insensitively, so "/HELP", "/h" and "/帮助"
// all name 帮助.
constexpr std::array<OptName, 4> kOpts = {{
    {"私", {"p", ""}},
    {"帮助", {"h", "help"}},
    {"问", {"ask", ""}},
    {"额度", {"quota", ""}},
}};

// The canonical word an option word names: the canonical word exactly, else the word in
// lower case among the aliases; empty when it names none.
std::string_view lookupOpt(std::string_view word) {
  for (const auto& o : kOpts) {
    if (word == o.canonical) return o.canonical;
  }
  // Lowers every rune rather than just ASCII bytes, so "QUOTA" becomes "quota" and names 额度.
  std::string lower = Encode([&] {
    std::u32string r = Decode(word);
    for (char32_t& c : r) c = Lower(c);
    return r;
  }());
  for (const auto& o : kOpts) {
    for (std::string_view a : o.aliases) {
      // Empty alias slots are skipped, so an empty word (a bare mark) returns empty and names no
      // option.
      if (!a.empty() && lower == a) return o.canonical;
    }
  }
  return {};
}

// The position after the separators at s[i].
size_t skipSeps(std::string_view s, size_t i) {
  // Steps by the byte length RuneAt reports, so a multi-byte full-width "，" or "：" is skipped as
  // one separator.
  while (i < s.size()) {
    size_t len = 1;
    if (!isSep(RuneAt(s, i, &len))) break;
    i += len;
  }
  return i;
}

// The text without separators at either end.
std::string_view trimSeps(std::string_view s) {
  // Leading separators are cut by byte offset and trailing ones rune by rune from the end, so ",
  // :tp怎么用：" becomes "tp怎么用".
  s = s.substr(skipSeps(s, 0));
  Runes r(s);
  size_t end = r.size();
  while (end > 0 && isSep(r.r[end - 1])) --end;
  return r.slice(0, end);
}

// The chat-side usage question after a command word ("怎么用", "是什么", "how to use"...).
const re2::RE2& usageRe() {
  // Built once and never freed. It accepts up to three ASCII words, an optional 的/这个/这条 and 指令/命令,
  // one usage phrase, and then only spaces, punctuation or particles, so "tp 怎么用？" and "how to use
  // it" both match.
  static const auto* re = new re2::RE2(
      R"((?i)^(?:[\x21-\x7e]+\s+){0,3}(?:的|这个|这条)?(?:指令|命令)?(?:怎么用|怎样用|如何用|咋用|)"
      R"(怎么使用|如何使用|怎么写|用法|的用法|是什么|是啥|是什么意思|什么意思|是干什么的|是干嘛的|)"
      R"(干什么用|干嘛用|有什么用|how to use(?: it)?|how do i use(?: it)?|usage|help))"
      R"([\s？?。.！!吗呢啊呀]*$)");
  return *re;
}

// Keeps Opts free of repeats, so "/p /私" records 私 once.
void addOpt(Ask* ask, std::string_view canonical) {
  for (const auto& o : ask->Opts) {
    if (o == canonical) return;
  }
  ask->Opts.emplace_back(canonical);
}

bool hasOpt(const Ask& ask, std::string_view canonical) {
  for (const auto& o : ask.Opts) {
    if (o == canonical) return true;
  }
  return false;
}

}  // namespace

// One ASCII letter, then up to 15 letters, digits, "_", ":" or "-", so "tp" and "gamerule" pass
// and "1tp" or a 17-character word does not.
bool commandWord(std::string_view word) {
  static const auto* re = new re2::RE2(R"(^[A-Za-z][A-Za-z0-9_:-]{0,15}$)");
  return re2::RE2::FullMatch(re2::StringPiece(word.data(), word.size()), *re);
}

// Compares rune by rune after folding case and full-width "＠" to "@", so prefix "@AI" matches
// typed "＠ai". i and j move separately because the folded runes may differ in byte length (3 bytes
// against 1). The result is false when the text ends first.
bool cutPrefix(std::string_view text, std::string_view prefix, std::string_view* rest) {
  auto fold = [](char32_t c) { return c == U'＠' ? U'@' : Lower(c); };
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= text.size()) return false;
    size_t lt = 1, lp = 1;
    if (fold(RuneAt(text, i, &lt)) != fold(RuneAt(prefix, j, &lp))) return false;
    i += lt;
    j += lp;
  }
  *rest = text.substr(i);
  return true;
}

// Picks the longest matching prefix counted in runes; on equal length the earlier prefix stays.
// With prefixes "@ai" and "@ai助手", "@ai助手 hi" rejects "@ai" because "助" is neither separator nor
// mark, and takes "@ai助手".
std::optional<Ask> ParseAsk(std::string_view message, const std::vector<std::string>& prefixes) {
  message = util::TrimSpace(message);
  size_t best = 0;  // characters of the best prefix so far
  std::string_view bestRest;
  bool found = false;
  for (const std::string& p : prefixes) {
    // An empty prefix would match every message.
    if (p.empty()) continue;
    size_t n = util::RuneCount(p);
    if (found && n <= best) continue;
    std::string_view rest;
    if (!cutPrefix(message, p, &rest)) continue;
    // The prefix must end the message or be followed by a separator or mark, so "@aix" is not
    // "@ai".
    if (!rest.empty()) {
      size_t len = 1;
      char32_t c = RuneAt(rest, 0, &len);
      if (!isSep(c) && !isMark(c)) continue;
    }
    found = true;
    best = n;
    bestRest = rest;
  }
  if (!found) return std::nullopt;
  Ask ask;
  // Prefix keeps the message's own spelling and case, cut by the byte length of what remains.
  ask.Prefix = std::string(message.substr(0, message.size() - bestRest.size()));
  parseOpts(&ask, bestRest);
  return ask;
}

// Reads marked words until the first rune that is not a mark; from there the text is the question.
// The action is then chosen in this order: help, unknown or nospace, quota, help for an empty
// question, misplaced, ask.
void parseOpts(Ask* ask, std::string_view rest) {
  bool unknownSeen = false, noSpace = false;
  std::string firstUnknown;
  size_t i = skipSeps(rest, 0);
  while (i < rest.size()) {
    size_t len = 1;
    if (!isMark(RuneAt(rest, i, &len))) {
      ask->Question = std::string(TrimRightSpace(rest.substr(i)));
      break;
    }
    // The option word runs from after its mark up to the next separator or the end.
    const size_t wordStart = i + len;
    size_t end = wordStart;
    while (end < rest.size()) {
      size_t l = 1;
      if (isSep(RuneAt(rest, end, &l))) break;
      end += l;
    }
    const std::string_view word = rest.substr(wordStart, end - wordStart);
    if (std::string_view opt = lookupOpt(word); !opt.empty()) {
      addOpt(ask, opt);
    } else if (!unknownSeen && usageQuestion(word, rest.substr(end))) {
      ask->Question = "/" + std::string(TrimRightSpace(rest.substr(wordStart)));
      break;
    } else if (!unknownSeen) {
      unknownSeen = true;
      firstUnknown = std::string(word);
      // A word that starts with a kGluedOptions entry and goes on is taken as an option missing
      // its space. Everything after that entry, up to the end of the text, becomes Example.
      for (std::string_view canon : kGluedOptions) {
        if (word.size() > canon.size() && word.starts_with(canon)) {
          noSpace = true;
          ask->Example = std::string(util::TrimSpace(rest.substr(wordStart + canon.size())));
          break;
        }
      }
    }
    i = skipSeps(rest, end);
  }
  ask->Private = hasOpt(*ask, "私");
  ask->NoExec = hasOpt(*ask, "问");
  if (hasOpt(*ask, "帮助")) {
    ask->Action = "help";
  } else if (unknownSeen) {
    // Only the first unknown word is reported, cut to 16.
    ask->Unknown = CutRunes(firstUnknown, 16);
    ask->Action = noSpace ? "nospace" : "unknown";
  } else if (hasOpt(*ask, "额度")) {
    ask->Action = "quota";
  } else if (ask->Question.empty()) {
    ask->Action = "help";
  } else if (misplaced(ask->Question)) {
    ask->Action = "misplaced";
    std::vector<std::string_view> words = Fields(ask->Question);
    words.pop_back();
    std::vector<std::string> kept(words.begin(), words.end());
    ask->Example = util::Join(kept, " ");
  } else {
    ask->Action = "ask";
  }
  // Runs on every path, so both nospace and misplaced examples are capped at 20.
  ask->Example = CutRunes(ask->Example, 20);
}

// A word whose first rune is followed by a non-ASCII rune is split there. "tp怎么用" with nothing
// after gives command "tp" and question "怎么用". Both checks must pass.
bool usageQuestion(std::string_view word, std::string_view after) {
  const std::string_view text = trimSeps(after);
  Runes w(word);
  size_t cut = w.size();
  for (size_t k = 1; k < w.size(); ++k) {
    if (w.r[k] >= 0x80) {
      cut = k;
      break;
    }
  }
  std::string command, question;
  if (cut < w.size()) {
    command = std::string(w.slice(0, cut));
    question = std::string(w.slice(cut, w.size())) + " " + std::string(text);
    question = std::string(util::TrimSpace(question));
  } else {
    command = std::string(word);
    question = std::string(text);
  }
  return commandWord(command) &&
         re2::RE2::FullMatch(re2::StringPiece(question.data(), question.size()), usageRe());
}

// Needs two or more fields, the last one a mark followed by a word naming 私: "tp me /p" is true,
// "/p" alone is false.
bool misplaced(std::string_view question) {
  std::vector<std::string_view> words = Fields(question);
  if (words.size() < 2) return false;
  std::string_view last = words.back();
  size_t len = 1;
  if (!isMark(RuneAt(last, 0, &len))) return false;
  return lookupOpt(last.substr(len)) == "私";
}

}  // namespace th::chatai
