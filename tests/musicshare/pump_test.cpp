// The pump: silence before volume, scaling with truncation and clipping.
#include "musicshare/pump.h"

#include <gtest/gtest.h>

namespace th::musicshare {
namespace {

// Builds a frame from its sequence number and its samples.
music::Frame frame(uint64_t seq, std::vector<int16_t> samples) { return {seq, std::move(samples)}; }

// Worked cases. At 200, 20000 doubles to 40000 and clips to 32767, -20000 clips to -32768, and 3
// becomes 6. At 50, 3 and -3 give 1 and -1, because truncation goes toward zero, and -32768 gives
// -16384. At 101, 99 gives 99.99 truncated to 99, while the extremes clip back to themselves.
TEST(Pump, ScalesTruncatesAndClips) {
  struct Case {
    int32_t volume;
    std::vector<int16_t> in, out;
  } cases[] = {
      {200, {20000, -20000, 3, -3}, {32767, -32768, 6, -6}},
      {50, {3, -3, 20000, -32768}, {1, -1, 10000, -16384}},
      {0, {32767, -32768}, {0, 0}},
      {101, {32767, -32768, 99}, {32767, -32768, 99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    EXPECT_EQ(scaled(c.in, c.volume), c.out);
  }
}

// Copies each block handed to the send callback, so the test can compare them after pumping.
struct Sent {
  std::vector<std::vector<int16_t>> blocks;
  std::function<void(std::span<const int16_t>)> fn() {
    return [this](std::span<const int16_t> s) { blocks.emplace_back(s.begin(), s.end()); };
  }
};

// An all-zero frame and an empty frame are both counted as silent and not sent. One non-zero
// sample makes the whole frame go out. Close lets pumpFrames return once the queue is drained.
TEST(Pump, SilentFramesAreCountedNotSent) {
  music::FrameQueue q(8);
  q.TryPush(frame(0, std::vector<int16_t>(960, 0)));
  q.TryPush(frame(1, {}));
  std::vector<int16_t> sound(960, 0);
  sound[959] = 7;
  q.TryPush(frame(2, sound));
  q.Close();
  std::atomic<int32_t> volume{100};
  std::atomic<uint64_t> silent{0};
  Sent sent;
  pumpFrames(q, volume, silent, sent.fn());
  EXPECT_EQ(silent.load(), 2u);
  ASSERT_EQ(sent.blocks.size(), 1u);
  EXPECT_EQ(sent.blocks[0], sound);
}

// Silence is judged before the volume is applied: a sounding frame at volume 0 is sent as zeros
// and not counted as silent.
TEST(Pump, AtVolumeZeroSoundIsSentAsZeros) {
  music::FrameQueue q(8);
  std::vector<int16_t> sound(960, 1000);
  q.TryPush(frame(0, sound));
  q.Close();
  std::atomic<int32_t> volume{0};
  std::atomic<uint64_t> silent{0};
  Sent sent;
  pumpFrames(q, volume, silent, sent.fn());
  EXPECT_EQ(silent.load(), 0u);
  ASSERT_EQ(sent.blocks.size(), 1u);
  EXPECT_EQ(sent.blocks[0], std::vector<int16_t>(960, 0));
}

// The callback lowers the volume after the first frame, so the second sample of 100 goes out as
// 50.
TEST(Pump, ReadsTheVolumeForEveryFrameAndDrainsAfterClose) {
  music::FrameQueue q(8);
  std::atomic<int32_t> volume{100};
  std::atomic<uint64_t> silent{0};
  std::vector<std::vector<int16_t>> blocks;
  q.TryPush(frame(0, {100}));
  q.TryPush(frame(1, {100}));
  q.Close();
  pumpFrames(q, volume, silent, [&](std::span<const int16_t> s) {
    blocks.emplace_back(s.begin(), s.end());
    volume = 50;  // a change between frames takes effect at the next one
  });
  EXPECT_EQ(blocks, (std::vector<std::vector<int16_t>>{{100}, {50}}));
}

}  // namespace
}  // namespace th::musicshare
