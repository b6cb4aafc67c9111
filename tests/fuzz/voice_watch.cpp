// The voice-chat watch's reading of console lines and its sorting of the online players.
//
// Invariants: any lines are applied without a crash; the voice port is never negative;
// every online player lands in exactly one of the four lists; "known" is true exactly
// when the replayed console held a start marker.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "musicshare/watch.h"
#include "procutil/console.h"

using namespace th;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool replay = in.ConsumeBool();
  std::vector<std::string> online;
  for (int i = in.ConsumeIntegralInRange(0, 4); i > 0; --i)
    online.push_back(in.ConsumeRandomLengthString(20));
  std::vector<std::string> exclude;
  for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
    exclude.push_back(in.ConsumeRandomLengthString(20));
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::vector<std::string> lines;
  size_t from = 0;
  while (from <= text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }

  musicshare::voiceWatch w;
  bool marker = false;
  if (replay) {
    auto console = procutil::NewConsole();
    for (const std::string& l : lines) {
      console->Append(l);
      marker = marker || musicshare::isStartMarker(l);
    }
    w.replay(console->Subscribe().backlog);
  } else {
    for (const std::string& l : lines) w.handle(l);
  }
  const musicshare::WatchFacts f = w.facts();
  FUZZ_CHECK(f.voicePort >= 0, "a port is never negative");
  if (replay) FUZZ_CHECK(f.full == marker, "full exactly with a start marker");

  const musicshare::PlayersView v = musicshare::players(&w, online, exclude);
  FUZZ_CHECK(v.known == f.full, "known follows full");
  std::map<std::string, int> seen;
  for (const auto& n : v.voice) ++seen[n];
  for (const auto& n : v.excluded) ++seen[n];
  for (const auto& n : v.noVoice) ++seen[n];
  for (const auto& i : v.incompatible) ++seen[i.name];
  std::map<std::string, int> want;
  for (const auto& n : online) ++want[n];
  FUZZ_CHECK(seen == want, "every online player in exactly one list");
  (void)musicshare::ToJson(v);
  return 0;
}
