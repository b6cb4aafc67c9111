/*
 * Tests the music service's settings: their defaults, their JSON file form, how wrong member types
 * decode, how they are saved, and how damaged files are kept. It also covers the default
 * dependencies, the log lines written to a server's console, restart marks, the bridge ports other
 * servers use, and error values. Tests that read or change `set` or `restart`, or that call
 * `saveSettingsLocked`, first take `s.mu`, since the `Locked` name asks the caller to hold it.
 */
#include "musicshare/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/config.h"
#include "fixture.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The contents of the damaged copies kept beside `path` ("<name>.bad-<time>[-n]").
std::vector<std::string> KeptCopies(const fs::path& path) {
  // Each file whose name starts with "<name>.bad-" counts, in directory order. That is why callers
  // compare without regard to order. A copy that cannot be read shows as "?".
  std::vector<std::string> kept;
  const std::string prefix = path.filename().string() + ".bad-";
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) {
      kept.push_back(util::ReadFile(e.path()).value_or("?"));
    }
  }
  return kept;
}

// Volume falls back to 100 both when there is no entry and when an entry leaves Volume unset. An
// explicit 0 is kept, so zero is not treated as missing.
TEST(MusicSettings, VolumeIs100WithoutEntryOrValue) {
  settings s;
  EXPECT_EQ(s.volume("none"), 100);
  s.Instances["a"].Mode = "process";
  EXPECT_EQ(s.volume("a"), 100);
  s.Instances["a"].Volume = 0;
  EXPECT_EQ(s.volume("a"), 0);
}

// Top-level members come out as systemConfirmed, device, instances. Instance names come out
// sorted: "alpha" before "zeta", though "zeta" was added first. An unset Volume and empty strings
// are left out. Reading the dump back must report clean and dump to the same text.
TEST(MusicSettings, FileFormKeepsOrderAndLeavesOutEmptyMembers) {
  settings s;
  EXPECT_EQ(util::Dump(ToJson(s)), "{}");
  s.SystemConfirmed = true;
  s.Device = "sink.1";
  s.Instances["zeta"].Volume = 40;
  s.Instances["alpha"] = {.Volume = std::nullopt,
                          .Mode = "system",
                          .Exe = "vlc",
                          .VoiceHostWritten = "voice.example.com:12345"};
  EXPECT_EQ(util::Dump(ToJson(s)),
            R"({"systemConfirmed":true,"device":"sink.1","instances":{"alpha":{"mode":"system",)"
            R"("exe":"vlc","voiceHostWritten":"voice.example.com:12345"},"zeta":{"volume":40}}})");
  bool clean = false;
  settings back = settingsFromJson(Json::parse(util::Dump(ToJson(s))), &clean);
  EXPECT_TRUE(clean);
  EXPECT_EQ(util::Dump(ToJson(back)), util::Dump(ToJson(s)));
}

// Members of the wrong type fall back to their defaults and clear `clean`. "yes" gives
// SystemConfirmed false. "loud" drops only that volume, while exe "x" is kept. Instance "b", which
// is a number and not an object, is dropped entirely.
TEST(MusicSettings, WrongTypesAreSkippedAndReported) {
  bool clean = true;
  settings s = settingsFromJson(
      Json::parse(R"({"systemConfirmed":"yes","device":"d","instances":{"a":{"volume":"loud",)"
                  R"("exe":"x"},"b":3}})"),
      &clean);
  EXPECT_FALSE(clean);
  EXPECT_FALSE(s.SystemConfirmed);
  EXPECT_EQ(s.Device, "d");
  EXPECT_EQ(s.Instances.at("a").Exe, "x");
  EXPECT_FALSE(s.Instances.at("a").Volume);
  EXPECT_FALSE(s.Instances.contains("b"));
}

// withDefaults replaces a negative tick with 1s but keeps a positive settle of 30ms. The callbacks
// get defaults, except OnAutoStop, which stays empty.
TEST_F(MusicServiceTest, DefaultsFillTimingsAndModrinth) {
  Deps d = withDefaults({});
  EXPECT_EQ(d.tick, std::chrono::seconds(1));
  EXPECT_EQ(d.settle, std::chrono::milliseconds(2500));
  EXPECT_EQ(d.ModrinthAPI, "https://api.modrinth.com/v2");
  EXPECT_TRUE(d.Detect && d.ListSources && d.ListDevices && d.StartCapture && d.Subscribe);
  EXPECT_FALSE(d.OnAutoStop);
  Deps mine = deps();
  mine.tick = std::chrono::milliseconds(-5);
  mine.settle = std::chrono::milliseconds(30);
  Deps filled = withDefaults(mine);
  EXPECT_EQ(filled.tick, std::chrono::seconds(1));
  EXPECT_EQ(filled.settle, std::chrono::milliseconds(30));
}

// The save goes to <Dir>/music/settings.json, indented by two spaces and ending in a newline. A
// new Service loads that file in its constructor.
TEST_F(MusicServiceTest, SettingsSurviveANewService) {
  {
    Service s(deps());
    std::lock_guard lock(s.mu);
    s.set.SystemConfirmed = true;
    s.set.Instances["neo"].Volume = 150;
    ASSERT_TRUE(s.saveSettingsLocked().ok());
  }
  auto text = util::ReadFile(tmp_.path() / "music" / "settings.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"systemConfirmed\": true,\n  \"instances\": {\n    \"neo\": {\n"
            "      \"volume\": 150\n    }\n  }\n}\n");
  Service again(deps());
  EXPECT_TRUE(again.set.SystemConfirmed);
  EXPECT_EQ(again.set.volume("neo"), 150);
}

// With an empty Dir, saving still reports success, but settingsPath is empty and no music
// directory is created.
TEST_F(MusicServiceTest, EmptyDirNeverTouchesAFile) {
  Deps d = deps();
  d.Dir = "";
  Service s(d);
  std::lock_guard lock(s.mu);
  s.set.SystemConfirmed = true;
  EXPECT_TRUE(s.saveSettingsLocked().ok());
  EXPECT_TRUE(s.settingsPath().empty());
  EXPECT_FALSE(fs::exists(tmp_.path() / "music"));
}

// Both runs use the same path, so the second damaged copy must get a name that differs from the
// first. The second save in each run must not move aside the file the first save just wrote.
TEST_F(MusicServiceTest, EveryDamagedSettingsFileIsKeptBesideBeforeTheNextSave) {
  fs::create_directories(tmp_.path() / "music");
  const auto path = tmp_.path() / "music" / "settings.json";
  // Two damages, one after the other: each damaged copy is kept under its own name.
  for (const std::string damaged : {"{\"systemConfirmed\": tru", "{\"device\": "}) {
    SCOPED_TRACE(damaged);
    ASSERT_TRUE(util::WriteFileAtomic(path, damaged).ok());
    Service s(deps());
    EXPECT_FALSE(s.set.SystemConfirmed);
    std::lock_guard lock(s.mu);
    s.set.Device = "x";
    ASSERT_TRUE(s.saveSettingsLocked().ok());
    EXPECT_EQ(*util::ReadFile(path), "{\n  \"device\": \"x\"\n}\n");
    // A later save leaves the kept copies alone.
    s.set.Device = "y";
    ASSERT_TRUE(s.saveSettingsLocked().ok());
  }
  EXPECT_THAT(KeptCopies(path), UnorderedElementsAre("{\"systemConfirmed\": tru", "{\"device\": "));
}

// 200 nested arrays count as a decoding failure, so even the valid systemConfirmed is ignored. The
// whole text is kept aside on the next save.
TEST_F(MusicServiceTest, SettingsNestedDeeperThanOursCountAsUndecodable) {
  fs::create_directories(tmp_.path() / "music");
  const auto path = tmp_.path() / "music" / "settings.json";
  const std::string deep =
      "{\"systemConfirmed\": true, \"x\": " + std::string(200, '[') + std::string(200, ']') + "}";
  ASSERT_TRUE(util::WriteFileAtomic(path, deep).ok());
  Service s(deps());
  EXPECT_FALSE(s.set.SystemConfirmed);
  std::lock_guard lock(s.mu);
  ASSERT_TRUE(s.saveSettingsLocked().ok());
  EXPECT_THAT(KeptCopies(path), ElementsAre(deep));
}

// Arguments fill the {} placeholders. Each line gets the "[Tarnhold] 音乐共享：" prefix. A server the
// store does not know gets no line and no error.
TEST_F(MusicServiceTest, LogWritesOnePrefixedLineAndIgnoresUnknownServers) {
  addServer("neo");
  Service s(deps());
  s.log("neo", "已安装 {}", "x.jar");
  s.log("ghost", "nobody hears this");
  EXPECT_THAT(insts_->Lines("neo"), ElementsAre("[Tarnhold] 音乐共享：已安装 x.jar"));
  EXPECT_TRUE(insts_->Lines("ghost").empty());
}

// Marking the bridge again does not repeat it. Each server keeps its marks in the order they were
// first set.
TEST_F(MusicServiceTest, RestartMarksGatherPerServer) {
  Service s(deps());
  s.markRestart("neo", kMarkBridge);
  s.markRestart("neo", kMarkSVC);
  s.markRestart("neo", kMarkBridge);
  s.markRestart("other", kMarkVoiceHost);
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.restart["neo"], ElementsAre("bridge", "svc"));
  EXPECT_THAT(s.restart["other"], ElementsAre("voicehost"));
}

// Both servers were configured in isolation, so both hold 24470. portsInUse("a") returns a
// predicate over the other servers' ports that is taken at call time. Later changes to the files
// only show in a new call.
TEST_F(MusicServiceTest, PortsInUseSeesOtherServersBridgePorts) {
  auto a = addServer("a");
  auto b = addServer("b");
  addServer("c");  // no bridge configuration: contributes nothing
  auto never = [](int) { return false; };
  auto always = [](int) { return true; };
  ASSERT_TRUE(bridge::EnsureConfig(a, std::nullopt, never, always).ok());
  ASSERT_TRUE(bridge::EnsureConfig(b, std::nullopt, never, always).ok());
  ASSERT_EQ(bridge::ReadConfig(a)->Port, 24470);
  ASSERT_EQ(bridge::ReadConfig(b)->Port, 24470);
  Service s(deps());
  auto used = s.portsInUse("a");
  EXPECT_TRUE(used(24470));
  EXPECT_FALSE(used(24471));
  // Its own configuration does not count: with b gone, nothing is taken.
  fs::remove(bridge::ConfigPath(b));
  EXPECT_FALSE(s.portsInUse("a")(24470));
  EXPECT_TRUE(used(24470));  // the set was taken when asked
}

// withCode replaces the code but keeps the cause's message, and Is() still matches the cause.
TEST(MusicErrors, KeepCodeTextAndCause) {
  Error e = errorf(400, "音量要在 0 到 {} 之间", 200);
  EXPECT_EQ(e.code(), 400);
  EXPECT_EQ(e.message(), "音量要在 0 到 200 之间");
  const Error cause = Error::Fixed("服务器「x」不存在");
  Error w = withCode(404, cause);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.message(), cause.message());
  EXPECT_TRUE(w.Is(cause));
}

}  // namespace
}  // namespace th::musicshare::testing
