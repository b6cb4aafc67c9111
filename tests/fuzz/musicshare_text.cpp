// The music-sharing readers of outside text: mods.toml tables, game versions, voice
// addresses, settings.json and Modrinth's version lists.
//
// Invariants: nothing fails on any input; a found mod version holds no quote or line
// break; the version order is irreflexive and asymmetric; a valid voice address is short
// and has no white space or underscore; settings read back the same after writing and
// reading again; a chosen Modrinth version matches the loader and game version and has a
// file.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "util/json.h"

namespace {

using namespace th;
using namespace th::musicshare;

void Toml(const std::string& text) {
  auto [version, found] = tomlModVersion(text, "voicechat");
  FUZZ_CHECK(found || version.empty(), "nothing found gives no version");
  FUZZ_CHECK(version.find_first_of("\"'\n") == std::string::npos, "a version is one quoted value");
}

void Versions(const std::string& a, const std::string& b) {
  for (int64_t p : versionParts(a)) FUZZ_CHECK(p >= 0, "parts are digits");
  FUZZ_CHECK(!versionLess(a, a), "no version is older than itself");
  FUZZ_CHECK(!(versionLess(a, b) && versionLess(b, a)), "the order is asymmetric");
  (void)supportOf("neoforge", a);
}

void VoiceHost(const std::string& text) {
  if (!ValidVoiceHost(text).ok() || text.empty()) return;
  FUZZ_CHECK(text.size() <= 253 + 2 + 6, "a valid address is short");
  FUZZ_CHECK(text.find_first_of(" \t\r\n_") == std::string::npos, "no blanks or underscores");
}

void Settings(const std::string& text) {
  auto j = util::ParseJSON(text, 64);
  if (!j) return;
  settings s = settingsFromJson(*j);
  const std::string once = util::Dump(ToJson(s));
  bool clean = false;
  settings again = settingsFromJson(Json::parse(once), &clean);
  FUZZ_CHECK(clean, "written settings read back cleanly");
  FUZZ_CHECK(util::Dump(ToJson(again)) == once, "settings read back the same");
}

void Modrinth(const std::string& text) {
  auto j = util::ParseJSON(text, 64);
  if (!j) return;
  auto picked = pickSVC(mrVersionsFromJson(*j), "neoforge", "1.21.1");
  if (!picked) return;
  auto has = [](const std::vector<std::string>& l, const char* v) {
    return std::find(l.begin(), l.end(), v) != l.end();
  };
  FUZZ_CHECK(has(picked->loaders, "neoforge") && has(picked->game_versions, "1.21.1"),
             "the chosen version fits the server");
  FUZZ_CHECK(!picked->files.empty(), "the chosen version has a file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      Toml(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      std::string a = in.ConsumeRandomLengthString(64);
      Versions(a, in.ConsumeRemainingBytesAsString());
      break;
    }
    case 2:
      VoiceHost(in.ConsumeRemainingBytesAsString());
      break;
    case 3:
      Settings(in.ConsumeRemainingBytesAsString());
      break;
    default:
      Modrinth(in.ConsumeRemainingBytesAsString());
      break;
  }
  return 0;
}
