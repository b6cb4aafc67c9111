// The chat AI's reading of a console line and the game text made from player text.
//
// Invariants: a line asks exactly when it has no reason; an ask comes only from a chat
// line whose sender may be written into a command, with a known action and bounded
// words; every game text line is clean, Fit gives at most 16 lines and Pack at most the
// lines asked for; every tellraw command is one line of printable ASCII under 4 KiB.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "chatai/gametext.h"
#include "chatai/recognize.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace th;

void CheckCommand(const std::string& cmd) {
  FUZZ_CHECK(cmd.size() < 4096, "a command under 4 KiB");
  for (char c : cmd) FUZZ_CHECK(c >= 0x20 && c < 0x7f, "printable ASCII only");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  chatai::Rules rules{.Prefixes = {"@AI", "＠助手", "@ai2"},
                      .LooseNames = in.ConsumeBool(),
                      .AnyThread = in.ConsumeBool()};
  if (in.ConsumeBool()) {
    rules.Pattern = *chatai::compilePattern(R"(^\[(?P<name>[^\]]*)\] (?P<msg>.*)$)");
  }
  const std::string line = in.ConsumeRemainingBytesAsString();

  chatai::Hit hit = chatai::Recognize(line, rules);
  FUZZ_CHECK(hit.Ask.has_value() == hit.Reason.empty(), "an ask or a reason");
  if (hit.Ask) {
    const chatai::Ask& a = *hit.Ask;
    FUZZ_CHECK(hit.Chat, "asks come from chat");
    FUZZ_CHECK(chatai::validSender(hit.Player, rules.LooseNames).empty(), "a safe sender");
    FUZZ_CHECK(a.Action == "ask" || a.Action == "help" || a.Action == "quota" ||
                   a.Action == "unknown" || a.Action == "nospace" || a.Action == "misplaced",
               "a known action");
    FUZZ_CHECK(util::RuneCount(a.Unknown) <= 16, "unknown word cut");
    FUZZ_CHECK(util::RuneCount(a.Example) <= 20, "example cut");
    FUZZ_CHECK(a.Opts.size() <= 4, "each option once");
    FUZZ_CHECK(a.Action != "ask" || !a.Question.empty(), "an ask has a question");
    FUZZ_CHECK(!a.Prefix.empty(), "a typed prefix");
  }

  const std::string head = "[AI→" + hit.Player.substr(0, 16) + "] ";
  std::vector<std::string> fitted = chatai::Fit(line, head);
  FUZZ_CHECK(fitted.size() <= 16, "at most 16 lines");
  chatai::Packed packed = chatai::Pack(line, 180, 3);
  FUZZ_CHECK(packed.lines.size() <= 3, "at most 3 lines");
  for (const auto& l : packed.lines) FUZZ_CHECK(util::RuneCount(l) <= 180, "lines of 180");
  fitted.insert(fitted.end(), packed.lines.begin(), packed.lines.end());
  for (const auto& l : fitted) {
    FUZZ_CHECK(chatai::cleanText(l) == l, "lines are clean");
    FUZZ_CHECK(!l.empty(), "no empty line");
    CheckCommand(chatai::Tellraw("@a", chatai::cleanText(head), l, "white"));
  }
  CheckCommand(chatai::Tellraw("@a", "[AI] ", chatai::flat(line).substr(0, 300), "gray"));
  return 0;
}
