// The programs that play and the playback devices, from a scripted server's answer.
#include "music/sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "platform/audio_fake.h"

namespace th::music {
namespace {

using platform::AudioSink;
using platform::AudioSinkInput;

// Three sinks, with the server's default sink name matching sink 2; sink 3 has an empty
// description, which the tests expect to come out as the unknown-device label.
platform::AudioSnapshot TwoDevices() {
  platform::AudioSnapshot s;
  s.server = {"pulseaudio", "16.1", "speakers"};
  s.sinks = {AudioSink{1, "hdmi", "HDMI 输出"}, AudioSink{2, "speakers", "扬声器"},
             AudioSink{3, "nameless", ""}};
  return s;
}

// Inputs 5 (PID 0) and 6 (our own PID) must be dropped, leaving four sources for PIDs 10, 20, 30
// and 40. PID 10 spreads three streams over sinks 1 and 2, and only stream 2 is uncorked.
TEST(GroupSources, GroupsStreamsByProcess) {
  platform::AudioSnapshot s = TwoDevices();
  const uint32_t self = 999;
  s.inputs = {
      {.index = 1, .sink = 2, .pid = 10, .app_name = "", .corked = true, .peak = 0.2f},
      {.index = 2, .sink = 1, .pid = 10, .app_name = "Player", .corked = false, .peak = 0.6f},
      {.index = 3, .sink = 2, .pid = 10, .app_name = "Other", .corked = true, .peak = 0.1f},
      {.index = 4, .sink = 3, .pid = 20, .app_name = "Quiet", .corked = true},
      {.index = 5, .sink = 2, .pid = 0, .app_name = "no process"},
      {.index = 6, .sink = 2, .pid = self, .app_name = "ourselves"},
      {.index = 7, .sink = 9, .pid = 30, .peak = std::numeric_limits<float>::quiet_NaN()},
      {.index = 8, .sink = 2, .pid = 40, .peak = 7},
  };
  // Passing `self` lets groupSources skip the streams of this program itself.
  std::vector<Source> got = groupSources(s, self);
  ASSERT_EQ(got.size(), 4u);
  // One uncorked stream is enough to make the whole process Playing, and its Peak is the largest
  // of its streams (0.6 over 0.2 and 0.1).
  EXPECT_EQ(got[0].PID, 10u);
  EXPECT_TRUE(got[0].Playing);
  EXPECT_FLOAT_EQ(got[0].Peak, 0.6f);
  EXPECT_EQ(got[0].Name, "Player");
  // Sink 2 is listed once although two streams use it, and it carries the default marker because
  // its name equals the server's default.
  EXPECT_EQ(got[0].Devices, (std::vector<std::string>{"扬声器（默认）", "HDMI 输出"}));
  EXPECT_EQ(got[1].PID, 20u);
  EXPECT_FALSE(got[1].Playing);
  // PID 20's only sink has no description, so it shows as the unknown-device label.
  EXPECT_EQ(got[1].Devices, std::vector<std::string>{"（未知设备）"});
  EXPECT_EQ(got[2].PID, 30u);
  EXPECT_EQ(got[2].Peak, 0.0f);  // a level that is not a number counts as silence
  EXPECT_EQ(got[3].Peak, 1.0f);  // and one past full scale as full scale
}

// The marker is added only when the sink's name equals the default name. An empty description is
// replaced before the marker is added. An empty name and an empty default still give no marker.
TEST(DeviceLabel, MarksTheDefaultDevice) {
  EXPECT_EQ(deviceLabel({1, "a", "Null Output"}, "a"), "Null Output（默认）");
  EXPECT_EQ(deviceLabel({1, "a", "Null Output"}, "b"), "Null Output");
  EXPECT_EQ(deviceLabel({1, "a", ""}, "a"), "（未知设备）（默认）");
  EXPECT_EQ(deviceLabel({1, "", "X"}, ""), "X");
}

TEST(SortSources, PutsPlayingAndLoudFirst) {
  auto src = [](uint32_t pid, const char* exe, bool playing, float peak) {
    Source s;
    s.PID = pid;
    s.Exe = exe;
    s.Playing = playing;
    s.Peak = peak;
    return s;
  };
  // Expected order 9, 8, 5, 4, 2, 3, 7. 9 and 8 play, so they come first, the louder ahead. 5 is
  // the only paused one with a level. Among the rest, empty Exe sorts first, then "alpha", and the
  // case-equal "player.exe"/"Player.exe" are ordered by PID, 3 before 7.
  std::vector<Source> list = {
      src(7, "Player.exe", false, 0), src(3, "player.exe", false, 0), src(5, "quiet", false, 0.5f),
      src(9, "loud", true, 0.9f),     src(8, "still", true, 0),       src(2, "alpha", false, 0),
      src(4, "", false, 0),
  };
  sortSources(list);
  std::vector<uint32_t> order;
  for (const auto& s : list) order.push_back(s.PID);
  // Playing (a louder one first, a silent one still before any paused one), then the
  // paused by level, then by name ignoring case, the same name by PID.
  EXPECT_EQ(order, (std::vector<uint32_t>{9, 8, 5, 4, 2, 3, 7}));
}

TEST(ListSources, FillsInTheExecutablesAndSorts) {
  platform::ScriptedAudio audio;
  audio.snapshot = TwoDevices();
  const auto self = static_cast<uint32_t>(getpid());
  const auto parent = static_cast<uint32_t>(getppid());
  // The parent is a real process, so its executable can be resolved. The large PID is taken as
  // absent. Only the large PID's stream is uncorked, which is why it sorts first.
  audio.snapshot.inputs = {{.index = 1, .sink = 2, .pid = parent, .corked = true},
                           {.index = 2, .sink = 2, .pid = self, .corked = false},
                           {.index = 3, .sink = 1, .pid = 4000000, .corked = false}};
  auto got = ListSources(audio);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);  // never this program itself
  EXPECT_EQ((*got)[0].PID, 4000000u);
  EXPECT_EQ((*got)[0].Path, "");  // gone or not readable: still listed
  EXPECT_EQ((*got)[0].Exe, "");
  EXPECT_EQ((*got)[1].PID, parent);
  EXPECT_EQ((*got)[1].Path, processPathByPID(parent));
  EXPECT_FALSE((*got)[1].Exe.empty());
  EXPECT_TRUE((*got)[1].Path.ends_with("/" + (*got)[1].Exe));

  // A failing snapshot makes ListSources fail with the backend's message unchanged.
  audio.snapshot_error = Error("pa_context_connect → Connection refused");
  auto failed = ListSources(audio);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "pa_context_connect → Connection refused");
}

// The default sink leads, and the rest keep their snapshot order. The added sink with an empty
// name does not appear in the output, and the empty description becomes the unknown-device label.
// An empty snapshot gives an empty list, not an error.
TEST(ListDevices, PutsTheDefaultFirst) {
  platform::ScriptedAudio audio;
  audio.snapshot = TwoDevices();
  audio.snapshot.sinks.push_back(AudioSink{4, "", "no id"});
  auto got = ListDevices(audio);
  ASSERT_TRUE(got.ok());
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j.dump(), R"([{"id":"speakers","name":"扬声器","default":true},)"
                      R"({"id":"hdmi","name":"HDMI 输出","default":false},)"
                      R"({"id":"nameless","name":"（未知设备）","default":false}])");
  audio.snapshot = {};
  got = ListDevices(audio);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace th::music
