// The command gate of the in-game chat AI, with a command, a player name and online names
// from the input.
//
// Invariants: the gate never fails hard; an accepted command is one line of printable
// ASCII without "@", its first word a head of an opened template, and checking it again
// gives it back unchanged (when it is not longer than a command may be).
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <set>
#include <string>

#include "chatai/gate.h"
#include "chatai/settings.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::chatai;
  static const std::map<std::string, std::string> kTemplateOf = {
      {"time", "time"},         {"weather", "weather"},    {"tp", "tp"},
      {"teleport", "tp"},       {"effect", "effect"},      {"spawnpoint", "spawnpoint"},
      {"locate", "locate"},     {"locatebiome", "locate"}, {"list", "locate"},
      {"gamemode", "gamemode"}, {"give", "give"},          {"difficulty", "difficulty"},
      {"seed", "seed"}};
  FuzzedDataProvider in(data, size);
  const uint16_t mask = in.ConsumeIntegral<uint16_t>();
  std::set<std::string> enabled;
  for (size_t i = 0; i < Templates().size(); ++i) {
    if (mask & (1u << i)) enabled.insert(Templates()[i].ID);
  }
  const std::string player = in.ConsumeRandomLengthString(20);
  std::vector<std::string> online{player};
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i) {
    online.push_back(in.ConsumeRandomLengthString(20));
  }
  const std::string command = in.ConsumeRemainingBytesAsString();
  auto r = CheckCommand(command, player, online, enabled);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty(), "a refusal says why");
    return 0;
  }
  const std::string& out = *r;
  FUZZ_CHECK(!out.empty(), "something is sent");
  for (char c : out) {
    FUZZ_CHECK(c >= 0x20 && c < 0x7f && c != '@', "printable ASCII without @");
  }
  auto it = kTemplateOf.find(out.substr(0, out.find(' ')));
  FUZZ_CHECK(it != kTemplateOf.end() && enabled.contains(it->second), "an opened template");
  if (out.size() <= kMaxCommandChars) {
    auto again = CheckCommand(out, player, online, enabled);
    FUZZ_CHECK(again.ok() && *again == out, "the sent form passes unchanged");
  }
  return 0;
}
