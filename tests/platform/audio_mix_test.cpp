// The mixer of one program's streams: what it hands on when, sums and clipping, inputs
// that stall, join or leave.
#include "platform/audio_mix.h"

#include <gtest/gtest.h>

#include <cstring>

namespace th::platform {
namespace {

std::string Int16s(std::vector<int16_t> v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

std::vector<int16_t> AsInt16(const std::string& s) {
  std::vector<int16_t> v(s.size() / 2);
  std::memcpy(v.data(), s.data(), v.size() * 2);
  return v;
}

std::vector<float> AsFloat(const std::string& s) {
  std::vector<float> v(s.size() / 4);
  std::memcpy(v.data(), s.data(), v.size() * 4);
  return v;
}

TEST(StreamMixer, HandsOnOneInputAsItCame) {
  StreamMixer m(2, true, 100);
  int a = m.AddInput();
  std::vector<float> in = {0.25f, -0.5f, 1.5f, 0};
  m.Write(a, std::string(reinterpret_cast<const char*>(in.data()), 16), 2);
  std::string out;
  EXPECT_EQ(m.Take(&out), 2);
  EXPECT_EQ(AsFloat(out), in);
  out.clear();
  EXPECT_EQ(m.Take(&out), 0);
  EXPECT_TRUE(out.empty());
}

TEST(StreamMixer, WaitsForEveryInputAndSumsThem) {
  StreamMixer m(1, false, 100);
  int a = m.AddInput();
  int b = m.AddInput();
  m.Write(a, Int16s({1000, 2000, 30000, -30000}), 4);
  std::string out;
  EXPECT_EQ(m.Take(&out), 0);  // b has written nothing yet
  m.Write(b, Int16s({1, 2, 30000}), 3);
  EXPECT_EQ(m.Take(&out), 3);
  EXPECT_EQ(AsInt16(out), (std::vector<int16_t>{1001, 2002, 32767}));  // clipped
  out.clear();
  m.Write(b, Int16s({-30000}), 1);
  EXPECT_EQ(m.Take(&out), 1);
  EXPECT_EQ(AsInt16(out), (std::vector<int16_t>{-32768}));
}

TEST(StreamMixer, CountsSilenceWithoutData) {
  StreamMixer m(1, false, 100);
  int a = m.AddInput();
  int b = m.AddInput();
  m.Write(a, Int16s({7, 7}), 2);
  m.Write(b, "", 2);  // a stretch of silence
  std::string out;
  EXPECT_EQ(m.Take(&out), 2);
  EXPECT_EQ(AsInt16(out), (std::vector<int16_t>{7, 7}));
}

TEST(StreamMixer, GoesOnWithoutAStalledInputAndTakesItBackLater) {
  StreamMixer m(1, false, 4);
  int playing = m.AddInput();
  int paused = m.AddInput();
  std::string out;
  m.Write(playing, Int16s({1, 1, 1}), 3);
  EXPECT_EQ(m.Take(&out), 0);  // within the lag: still waiting
  m.Write(playing, Int16s({1, 1, 1, 1, 1, 1, 1}), 7);
  EXPECT_EQ(m.Take(&out), 6);  // 10 written, 4 held back for the stalled input
  out.clear();
  // Stalled: no longer waited for.
  m.Write(playing, Int16s({1, 1}), 2);
  EXPECT_EQ(m.Take(&out), 6);
  out.clear();
  // It speaks again: its frames join at the first frame not yet handed on.
  m.Write(paused, Int16s({10, 10}), 2);
  m.Write(playing, Int16s({1, 1}), 2);
  EXPECT_EQ(m.Take(&out), 2);
  EXPECT_EQ(AsInt16(out), (std::vector<int16_t>{11, 11}));
}

TEST(StreamMixer, HandsOnEverythingWhenTheLastInputLeaves) {
  StreamMixer m(1, false, 100);
  int a = m.AddInput();
  int b = m.AddInput();
  m.Write(a, Int16s({3, 3, 3}), 3);
  std::string out;
  EXPECT_EQ(m.Take(&out), 0);
  m.RemoveInput(b);
  EXPECT_EQ(m.Take(&out), 3);
  m.RemoveInput(a);
  out.clear();
  EXPECT_EQ(m.Take(&out), 0);
  EXPECT_EQ(m.Inputs(), 0u);
}

TEST(StreamMixer, IgnoresShortDataAndUnknownInputs) {
  StreamMixer m(2, false, 100);
  int a = m.AddInput();
  m.Write(a, Int16s({1, 2, 3}), 5);  // one whole frame of the five announced
  m.Write(a + 7, Int16s({9, 9}), 1);
  std::string out;
  EXPECT_EQ(m.Take(&out), 1);
  EXPECT_EQ(AsInt16(out), (std::vector<int16_t>{1, 2}));
}

}  // namespace
}  // namespace th::platform
