// The chat AI's two files in a server folder: gameai.json and gameai-state.json.
//
// Invariants: whatever the text, the settings read are usable (a prefix and aliases that
// pass the prefix check, at most 8 aliases, names that may go into commands, limits in
// range, a pattern that compiles) and read back the same after writing; the state keeps
// at most 100 records and 50 seen players, each record's texts within their bounds, and
// reads back the same after writing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "chatai/settings.h"
#include "chatai/state.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::chatai;
  FuzzedDataProvider in(data, size);
  const bool settings = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();
  if (settings) {
    Settings s = decodeSettings(text);
    FUZZ_CHECK(checkPrefix(s.Prefix).ok(), "a usable prefix");
    FUZZ_CHECK(s.Aliases.size() <= 8, "at most 8 aliases");
    for (const auto& a : s.Aliases) FUZZ_CHECK(checkPrefix(a).ok(), "usable aliases");
    for (const auto& n : s.Allowed) FUZZ_CHECK(validSender(n, false).empty(), "safe names");
    FUZZ_CHECK(s.Cooldown >= 0 && s.Cooldown <= 3600, "cooldown in range");
    FUZZ_CHECK(s.PerPlayer >= 0 && s.PerPlayer <= 100000, "per player in range");
    FUZZ_CHECK(s.PerServer >= 0 && s.PerServer <= 1000000, "per server in range");
    FUZZ_CHECK(s.Budget >= 0 && s.Budget <= 100000000000, "budget in range");
    FUZZ_CHECK(s.Templates.size() == Templates().size(), "every template and no other");
    FUZZ_CHECK(s.Pattern.empty() || compilePattern(s.Pattern).ok(), "a pattern that compiles");
    const std::string once = encodeSettings(s);
    Settings back = decodeSettings(once);
    FUZZ_CHECK(encodeSettings(back) == once, "settings read back the same");
    FUZZ_CHECK(back.custom == s.custom, "the set limits stay set");
  } else {
    State st = decodeState(text);
    FUZZ_CHECK(st.history.size() <= kMaxHistory, "at most 100 records");
    FUZZ_CHECK(st.seen.size() <= kMaxSeen, "at most 50 seen");
    for (const Record& r : st.history) {
      FUZZ_CHECK(th::util::RuneCount(r.question) <= kMaxQuestionRunes, "a bounded question");
      FUZZ_CHECK(th::util::RuneCount(r.reply) <= kMaxReplyRunes, "a bounded reply");
      FUZZ_CHECK(th::util::RuneCount(r.err) <= kMaxErrRunes, "a bounded failure");
    }
    const std::string once = encodeState(st);
    FUZZ_CHECK(encodeState(decodeState(once)) == once, "state reads back the same");
  }
  return 0;
}
