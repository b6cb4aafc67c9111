// What the PC can capture: the capability's text, and the cache that keeps status polls
// off a dead server.
#include "music/detect.h"

#include <gtest/gtest.h>

#include "platform/audio_fake.h"

namespace th::music {
namespace {

using namespace std::chrono_literals;

TEST(Capability, NamesTheServerAndTheMode) {
  struct Case {
    platform::SoundServer server;
    std::string want;
  };
  // When the server name says it runs on PipeWire, the name and version are taken from inside that
  // name rather than from the version field; an unknown name is shown as given. Each server found
  // gives process mode with no warning.
  for (const auto& c : std::vector<Case>{
           {{"pulseaudio", "16.1", "null"}, "PulseAudio（16.1）→ 按进程录音"},
           {{"PulseAudio (on PipeWire 1.0.5)", "15.0.0", ""}, "PipeWire（1.0.5）→ 按进程录音"},
           {{"other", "2", ""}, "other（2）→ 按进程录音"},
       }) {
    SCOPED_TRACE(c.server.name);
    Capability cap = capabilityOf(c.server);
    EXPECT_EQ(cap.Mode, ModeProcess);
    EXPECT_FALSE(cap.Warn);
    EXPECT_EQ(cap.String(), c.want);
  }
  // A default Capability stands for no server found.
  EXPECT_EQ(Capability{}.String(), "没有可用的声音服务（PulseAudio 或 PipeWire）");
}

class DetectCacheTest : public ::testing::Test {
 protected:
  // The cache reads the time through the lambda below, so the test moves the clock by hand,
  // starting at the clock's epoch.
  DetectCache::Clock::time_point now_{};
  platform::ScriptedAudio audio_;
  DetectCache cache_{audio_, [this] { return now_; }};
};

TEST_F(DetectCacheTest, AsksTheServerAtMostEveryFiveSeconds) {
  EXPECT_EQ(cache_.Get().Mode, ModeProcess);
  EXPECT_EQ(audio_.Probes(), 1);
  // 4.9 s after the first probe, the cached answer is returned without asking the server.
  now_ += 4900ms;
  EXPECT_EQ(cache_.Get().String(), "PulseAudio（16.1）→ 按进程录音");
  EXPECT_EQ(audio_.Probes(), 1);
  // At exactly 5 s the cache probes again. This probe fails, which gives ModeNone with an empty
  // system name and no warning.
  now_ += 100ms;
  audio_.probe_error = Error("pa_context_connect → Connection refused");
  Capability none = cache_.Get();
  EXPECT_EQ(audio_.Probes(), 2);
  EXPECT_EQ(none.Mode, ModeNone);
  EXPECT_EQ(none.System, "");
  EXPECT_FALSE(none.Warn);
  // A missing server is remembered as long.
  now_ += 1s;
  // One second later the failed result is still served from the cache, with no new probe.
  EXPECT_EQ(cache_.Get().Mode, ModeNone);
  EXPECT_EQ(audio_.Probes(), 2);
}

}  // namespace
}  // namespace th::music
