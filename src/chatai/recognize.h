// Chat line recognition: whether one server console line is a player addressing the
// in-game chat AI, and what the player asked for.
//
// A player writes a trigger prefix ("@AI"), a separator, options each starting with "/"
// (the Chinese words 私, 帮助, 问, 额度 or their Latin aliases) and the question.
// `Recognize` parses the line with the console-line parser and the server's rules and
// returns a `Hit`: the sender and message when the line is chat, and either the parsed
// `Ask` or the reason, in words for the server's owner, why the line does not trigger.
//
// The sender's name is later written into game commands, so `validSender` lets through
// only names that cannot change what a command does.
//
// Pure functions over one line; the fixed patterns are compiled once. Any thread.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace re2 {
class RE2;
}
namespace th::mclog {
struct Line;
}

namespace th::chatai {

// How one server's console lines are recognised.
struct Rules {
  std::vector<std::string> Prefixes;  // in order; the first longest match wins
  bool LooseNames = false;            // names beyond letters, digits and "_" (offline servers)
  bool AnyThread = false;             // chat printed by any logging thread
  std::shared_ptr<const re2::RE2> Pattern;  // a custom line pattern with groups name and msg
};

// A chat message parsed after the trigger prefix.
struct Ask {
  std::string Prefix;             // as the player typed it
  std::vector<std::string> Opts;  // canonical option words, first appearance, each once
  bool Private = false;           // "私": the answer goes to the asker only
  bool NoExec = false;            // "问": answer only, run no command
  std::string Question;
  std::string Action;   // "ask", "help", "quota", "unknown", "nospace" or "misplaced"
  std::string Unknown;  // the first option word not recognised, at most 16 characters
  std::string Example;  // the hint's example for "nospace" and "misplaced", at most 20
};
OrderedJson ToJson(const Ask& a);

// The recognition of one console line.
struct Hit {
  std::string Format;  // "forge", "vanilla", "paper", "custom" or ""
  std::string Thread;
  bool Chat = false;  // a sender and a message were found
  std::string Player;
  std::string Message;
  std::optional<chatai::Ask> Ask;  // set when the message addresses the AI
  std::string Reason;              // why the line does not trigger
};
OrderedJson ToJson(const Hit& h);

Hit Recognize(std::string_view line, const Rules& rules);
Hit recognizeParsed(const Rules& rules, const mclog::Line& line);

// Empty when `name` may be written into a command as a player, else the reason.
std::string validSender(std::string_view name, bool loose);

// A custom line pattern in RE2 syntax with the named groups `name` and `msg`; null for
// blank text.
Result<std::shared_ptr<const re2::RE2>> compilePattern(std::string_view text);

// The ask of a chat message, or none when no prefix addresses the AI.
std::optional<Ask> ParseAsk(std::string_view message, const std::vector<std::string>& prefixes);
// Whether `text` begins with `prefix`, compared character by character in lower case
// with "＠" taken as "@"; `rest` gets the text after it.
bool cutPrefix(std::string_view text, std::string_view prefix, std::string_view* rest);
// Reads the options and the question after the prefix into `ask`.
void parseOpts(Ask* ask, std::string_view rest);
// Whether an unknown option word and the text after it ask how a command is used
// ("/tp 怎么用").
bool usageQuestion(std::string_view word, std::string_view after);
// Whether the question ends with the private option written after it ("今晚 /私").
bool misplaced(std::string_view question);
// The option words a player may glue to the text after them ("/私今晚"), in the order
// they are looked for.
inline constexpr std::array<std::string_view, 4> kGluedOptions = {"帮助", "额度", "私", "问"};

// Whether a word looks like a command name: a letter, then up to 15 letters, digits or
// "_", ":", "-".
bool commandWord(std::string_view word);

}  // namespace th::chatai
