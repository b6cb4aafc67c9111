// libpulse is loaded the first time the sound server is needed, not before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "music/detect.h"
#include "platform/audio.h"
#include "util/files.h"

namespace th::music {
namespace {

bool PulseLoaded() {
  auto maps = util::ReadFile("/proc/self/maps");
  EXPECT_TRUE(maps.ok());
  return maps.ok() && maps->find("libpulse.so") != std::string::npos;
}

TEST(SoundLibrary, LoadsOnFirstUse) {
  // This suite's other tests use the scripted server only, so in this process nothing
  // has touched the sound server yet.
  ASSERT_FALSE(PulseLoaded());
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto server = platform::SessionAudio().Probe(std::chrono::milliseconds(500));
  EXPECT_FALSE(server.ok());
  EXPECT_TRUE(PulseLoaded());
  // The failure reads as the server library words it.
  EXPECT_TRUE(server.error().message().starts_with("pa_context_connect → "))
      << server.error().message();
  EXPECT_NE(server.error().DetailOf<AudioError>(), nullptr);
}

}  // namespace
}  // namespace th::music
