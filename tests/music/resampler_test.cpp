// The resampler: its parameters, the quality of what it keeps and removes, and the
// independence of its output from how the input is cut.
#include "music/resampler.h"

#include <gtest/gtest.h>

#include <random>

#include "music/format.h"
#include "music/signal.h"

namespace th::music {
namespace {

using testing::Db;
using testing::Energy;
using testing::Sine;
using testing::SnrDb;

std::vector<float> OneShot(int in_rate, const std::vector<float>& in) {
  resampler r = newResampler(in_rate, 48000);
  std::vector<float> out;
  r.process(in, out);
  return out;
}

TEST(NewResampler, SetsItsParametersFromTheRates) {
  struct Case {
    int in;
    int num, den, reach;
  };
  for (const auto& c : std::vector<Case>{
           {44100, 147, 160, 18}, {96000, 2, 1, 35}, {22050, 147, 320, 18}, {32000, 2, 3, 18}}) {
    SCOPED_TRACE(c.in);
    resampler r = newResampler(c.in, 48000);
    EXPECT_EQ(r.num, c.num);
    EXPECT_EQ(r.den, c.den);
    EXPECT_EQ(r.reach, c.reach);
    EXPECT_EQ(r.pos, c.reach);
    EXPECT_EQ(r.frac, 0);
    EXPECT_EQ(r.buf.size(), static_cast<size_t>(c.reach));
    // 256 entries per input sample over the half-width, plus two.
    double fc = c.in > 48000 ? 0.94 * 48000 / c.in : 0.94;
    EXPECT_EQ(r.table.size(), static_cast<size_t>(256 * (16 / fc)) + 2);
  }
}

TEST(SincKernel, IsAWindowedSinc) {
  EXPECT_DOUBLE_EQ(sincKernel(0, 0.94, 17), 0.94);
  EXPECT_NEAR(sincKernel(1 / 0.94, 0.94, 17), 0, 1e-12);  // first zero crossing
  EXPECT_NEAR(sincKernel(17, 0.94, 17), 0, 1e-12);        // the window's end
  EXPECT_DOUBLE_EQ(sincKernel(2.5, 0.5, 32), sincKernel(-2.5, 0.5, 32));
}

// A tone survives conversion to 48 kHz and then to 16 bits with little added noise.
TEST(Resampler, KeepsTonesCleanThroughInt16) {
  struct Case {
    int rate;
    double freq;
  };
  for (const auto& c : std::vector<Case>{{44100, 1000}, {44100, 10000}, {96000, 1000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.freq) + " Hz");
    std::vector<float> out = OneShot(c.rate, Sine(c.freq, c.rate, c.rate));
    // Past the ramp-in of the first outputs.
    std::vector<double> steady;
    for (size_t i = 4800; i < out.size(); ++i) steady.push_back(floatToInt16(out[i]) / 32767.0);
    ASSERT_GT(steady.size(), 40000u);
    EXPECT_GE(SnrDb(steady, {c.freq}, 48000), 80) << c.rate << " Hz, " << c.freq << " Hz";
  }
}

// Above the output's Nyquist frequency nothing comes through to alias back.
TEST(Resampler, RemovesWhatTheOutputCannotHold) {
  std::vector<float> in = Sine(30000, 96000, 96000);
  std::vector<float> out = OneShot(96000, in);
  std::vector<double> steady(out.begin() + 4800, out.end());
  std::vector<double> source(in.begin() + 9600, in.end());
  double in_power = Energy(source) / static_cast<double>(source.size());
  double out_power = Energy(steady) / static_cast<double>(steady.size());
  EXPECT_LE(Db(out_power / in_power), -70);
}

TEST(Resampler, GivesTheSameSamplesHoweverTheInputIsCut) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1, 1);
  for (int rate : {44100, 96000, 8000}) {
    SCOPED_TRACE(rate);
    std::vector<float> in(rate / 2);
    for (float& v : in) v = noise(rng);
    std::vector<float> whole = OneShot(rate, in);

    resampler r = newResampler(rate, 48000);
    std::vector<float> pieces;
    std::uniform_int_distribution<size_t> size(0, 3000);
    for (size_t at = 0; at < in.size();) {
      size_t n = std::min(size(rng), in.size() - at);
      std::vector<float> part(in.begin() + at, in.begin() + at + n);
      r.process(part, pieces);
      at += n;
      // The history is trimmed after every call.
      EXPECT_LE(r.buf.size(), static_cast<size_t>(2 * r.reach));
    }
    ASSERT_EQ(pieces.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(pieces[i], whole[i]) << "sample " << i;  // bit for bit
    }
  }
}

TEST(Resampler, HoldsBackItsReach) {
  resampler r = newResampler(96000, 48000);
  std::vector<float> out;
  r.process(std::vector<float>(static_cast<size_t>(r.reach), 0.25f), out);
  EXPECT_TRUE(out.empty());
  r.process({0.25f}, out);
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace th::music
