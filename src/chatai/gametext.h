// Game text: everything the chat AI says in the game is a `tellraw` command with a JSON
// text component, and this is where those commands are made and where texts are cut
// into chat lines.
//
// `Tellraw` writes the head in aqua and the body in the given colour; its texts are
// cleaned (no colour codes, no control characters, no line separators) and escaped to
// pure ASCII, so that the command is always one line whatever the text holds.
// `Fit` cuts short system texts into at most 16 lines by a width model of the chat font,
// preferring breaks at punctuation; `Pack` cuts model answers into at most a given
// number of lines of a given number of characters and says whether the answer was cut.
//
// Pure functions; any thread. Lengths are in Unicode characters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th::chatai {

// "tellraw <target> {"text":<head>,"color":"aqua","extra":[{"text":<text>,"color":<colour>}]}".
std::string Tellraw(std::string_view target, std::string_view head, std::string_view text,
                    std::string_view colour);

// The text fit for one chat component: "§" with the character after it dropped, line
// feed, carriage return and tab as a space, other control characters, U+FFFD, U+2028 and
// U+2029 dropped.
std::string cleanText(std::string_view text);
// cleanText, then escaped for a JSON string in pure ASCII (\uXXXX, surrogate pairs).
std::string jsonText(std::string_view text);
// One line without Markdown marks (headings, list bullets as "· ", bold, code).
std::string mdLine(std::string_view line);
// The text on one line: each line cleaned and trimmed, empty ones dropped, joined by a
// space.
std::string flat(std::string_view text);

// The width of a text in units of the chat font: space 4, other ASCII 6, the rest 9.
int textWidth(std::string_view text);
inline constexpr int kChatWidth = 310;
inline constexpr size_t kMaxFitLines = 16;

// System text cut into chat lines under `head`.
std::vector<std::string> Fit(std::string_view text, std::string_view head);
// The first line of `text` within `budget` units and the rest, both trimmed.
std::pair<std::string, std::string> fitLine(std::string_view text, int budget);

struct Packed {
  std::vector<std::string> lines;
  bool cut = false;  // the text needed more lines than allowed
};
inline constexpr char kPackSuffix[] = "……（完整回答请在 Tarnhold 面板查看）";
// A model answer in at most `most` lines of `width` characters.
Packed Pack(std::string_view text, size_t width, size_t most);
// The text cut at `n` characters, or a little earlier after a punctuation mark; both
// parts trimmed.
std::pair<std::string, std::string> breakAt(std::string_view text, size_t n);

}  // namespace th::chatai
