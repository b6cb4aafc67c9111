// The converter: its description, decoding of every supported sample type, the down-mix,
// silence, short data, the gain, clipping and the cutting into numbered blocks.
#include "music/converter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace th::music {
namespace {

// One completed block as handed to push's callback: its sequence number and its mono int16
// samples.
struct Block {
  uint64_t seq;
  std::vector<int16_t> samples;
};

// Pushes one packet and returns the blocks it completed.
std::vector<Block> Push(converter& c, std::string_view data, int64_t frames, bool silent = false) {
  std::vector<Block> out;
  // push may call back several times for one packet, or not at all when the packet does not finish
  // a block.
  c.push(data, frames, silent, [&](uint64_t seq, std::vector<int16_t> s) {
    out.push_back({seq, std::move(s)});
  });
  return out;
}

template <typename T>
std::string Bytes(const std::vector<T>& v) {
  // Raw bytes in host byte order, the form in which push receives sample data.
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

// `frames` frames repeating `frame` (one value per channel).
template <typename T>
std::string Repeat(const std::vector<T>& frame, size_t frames) {
  std::vector<T> all;
  // Repeats the whole frame, so the data stays interleaved with one value per channel in order.
  for (size_t i = 0; i < frames; ++i) all.insert(all.end(), frame.begin(), frame.end());
  return Bytes(all);
}

// A gain of 0 leaves the level unchanged, as the unscaled results in
// PassesMono48kInt16WithItsScaling show.
converter Make(sampleFormat f, double gain = 0) {
  auto c = newConverter(f, gain);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return std::move(*c);
}

TEST(Converter, DescribesTheStepsThatApply) {
  struct Case {
    sampleFormat f;
    double gain;
    std::string want;
  };
  // Gains of 0, -1 and 1 add no gain step to the description, and resampling appears only when the
  // rate is not 48000.
  for (const auto& c : std::vector<Case>{
           {{1, 48000, 16, false, 0}, 0, ""},
           {{1, 48000, 16, false, 0}, -1, ""},
           {{2, 48000, 32, true, 3}, 0, "下混 2→1，float32→int16"},
           {{2, 44100, 32, true, 3}, 1, "下混 2→1，重采样 44100→48000Hz，float32→int16"},
           {{1, 48000, 24, false, 0}, 2, "int24→int16，增益 ×2.00"},
           {{6, 96000, 32, false, 0},
            0.5,
            "下混 6→1，重采样 96000→48000Hz，int32→int16，增益 ×0.50"},
           {{2, 44100, 16, false, 0}, 0, "下混 2→1，重采样 44100→48000Hz"},
       }) {
    SCOPED_TRACE(c.f.String());
    converter conv = Make(c.f, c.gain);
    EXPECT_EQ(conv.describe(), c.want);
    EXPECT_EQ(conv.rs.has_value(), c.f.Rate != 48000);
  }
}

TEST(Converter, RefusesFormatsItCannotRead) {
  struct Case {
    sampleFormat f;
    std::string want;
  };
  // Zero channels or a zero rate make a format invalid. 16-bit floats, 8-bit integers and the
  // rates 384001 and 7999 are refused as unsupported.
  for (const auto& c : std::vector<Case>{
           {{0, 48000, 16, false, 0}, "采集格式无效：int16 0 声道 48000Hz"},
           {{2, 0, 16, false, 0}, "采集格式无效：int16 2 声道 0Hz"},
           {{2, 48000, 16, true, 0}, "不支持的采集格式：float16 2 声道 48000Hz"},
           {{2, 48000, 8, false, 0}, "不支持的采集格式：int8 2 声道 48000Hz"},
           {{2, 384001, 16, false, 0}, "不支持的采集格式：int16 2 声道 384001Hz"},
           {{2, 7999, 16, false, 0}, "不支持的采集格式：int16 2 声道 7999Hz"},
       }) {
    SCOPED_TRACE(c.f.String());
    auto conv = newConverter(c.f, 1);
    ASSERT_FALSE(conv.ok());
    EXPECT_EQ(conv.error().message(), c.want);
  }
}

TEST(Converter, PassesMono48kInt16WithItsScaling) {
  converter c = Make({1, 48000, 16, false, 0});
  std::vector<int16_t> in(960, 0);
  in[0] = 32767;   // × 2^-15 × 32767 = 32766.0
  in[1] = -32768;  // −1 → −32767
  in[2] = 16384;   // 0.5 → 16383.5 → 16384
  in[3] = -1;
  // One packet of exactly 960 frames completes one block, numbered 0.
  auto blocks = Push(c, Bytes(in), 960);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].seq, 0u);
  ASSERT_EQ(blocks[0].samples.size(), 960u);
  EXPECT_EQ(blocks[0].samples[0], 32766);
  EXPECT_EQ(blocks[0].samples[1], -32767);
  EXPECT_EQ(blocks[0].samples[2], 16384);
  EXPECT_EQ(blocks[0].samples[3], -1);
  EXPECT_EQ(blocks[0].samples[4], 0);
}

TEST(Converter, DecodesEverySampleType) {
  // Writes the low three bytes of v, lowest first, so 0x400000 becomes 00 00 40.
  auto int24 = [](int32_t v) {
    std::string s(3, '\0');
    for (int i = 0; i < 3; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  struct Case {
    sampleFormat f;
    std::string frame;
    int16_t want;
  };
  // 0x400000 is half of 2^23 and -0x40000000 is minus half of 2^31, so they give 0.5 and -0.5,
  // which round away from zero to ±16384. 0.25f gives 8191.75, which rounds to 8192.
  for (const auto& c : std::vector<Case>{
           {{1, 48000, 24, false, 0}, int24(0x400000), 16384},    // 0.5
           {{1, 48000, 24, false, 0}, int24(-0x800000), -32767},  // −1
           {{1, 48000, 32, false, 0}, Bytes(std::vector<int32_t>{-0x40000000}), -16384},
           {{1, 48000, 32, true, 0}, Bytes(std::vector<float>{0.25f}), 8192},
           {{1, 48000, 64, true, 0}, Bytes(std::vector<double>{-0.25}), -8192},
           {{2, 48000, 32, true, 3}, Bytes(std::vector<float>{0.8f, 0.2f}), 16384},  // ½ each
           {{2, 48000, 32, true, 3}, Bytes(std::vector<float>{2.0f, 2.0f}), 32767},  // clipped
           {{2, 48000, 32, true, 3}, Bytes(std::vector<float>{-4.0f, 0}), -32768},
           {{1, 48000, 32, true, 0},
            Bytes(std::vector<float>{std::numeric_limits<float>::quiet_NaN()}),
            0},
           // The low-frequency channel is not read at all, not even a NaN in it.
           {{2, 48000, 32, true, 0xC},
            Bytes(std::vector<float>{0.5f, std::numeric_limits<float>::quiet_NaN()}),
            11585},
       }) {
    SCOPED_TRACE(c.f.String());
    // For the 0xC case the first channel weighs 0.7071, so 0.5 × 0.7071 × 32767 ≈ 11585; the NaN
    // in the zero-weight second channel never enters the sum.
    converter conv = Make(c.f);
    std::string data;
    // Fills a whole block with the same frame, so the first and last samples must both equal want.
    for (int i = 0; i < 960; ++i) data += c.frame;
    auto blocks = Push(conv, data, 960);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].samples[0], c.want);
    EXPECT_EQ(blocks[0].samples[959], c.want);
  }
}

TEST(Converter, AppliesTheGain) {
  // 0.25 × 2 = 0.5, and 0.5 × 32767 = 16383.5, which rounds to 16384.
  converter c = Make({1, 48000, 32, true, 0}, 2);
  auto blocks = Push(c, Repeat<float>({0.25f}, 960), 960);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples[0], 16384);
}

TEST(Converter, TurnsSilentPacketsIntoSilenceWithoutReadingThem) {
  converter c = Make({2, 48000, 32, true, 3});
  // A silent packet needs no data; its 960 frames still complete a block of zeros.
  auto blocks = Push(c, "", 960, true);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples, std::vector<int16_t>(960, 0));
  // Data handed with a silent packet is not read either.
  blocks = Push(c, Repeat<float>({1, 1}, 960), 960, true);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].samples, std::vector<int16_t>(960, 0));
}

TEST(Converter, CutsShortDataToWholeFrames) {
  converter c = Make({2, 48000, 16, false, 0});
  // 480 frames of two 16-bit samples make 1920 bytes; the two extra bytes below are half a frame.
  std::string half = Repeat<int16_t>({1000, 1000}, 480);
  // 960 frames announced, 480 and a half present: 480 are used.
  EXPECT_TRUE(Push(c, half + "\x01\x02", 960).empty());
  // Only the 480 whole frames are kept, short of a 960-frame block.
  EXPECT_EQ(c.pending.size(), 480u);
  // 480 more frames fill the block and leave nothing pending.
  auto blocks = Push(c, half, 480);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(c.pending.size(), 0u);
}

TEST(Converter, NumbersWholeBlocksInOrder) {
  converter c = Make({1, 48000, 16, false, 0});
  // 959 frames stay pending, one short of a block.
  EXPECT_TRUE(Push(c, Repeat<int16_t>({5}, 959), 959).empty());
  // With 1920 more, the total is 2879 = 2 × 960 + 959, so two blocks come out, numbered 0 and 1,
  // and 959 frames stay pending.
  auto blocks = Push(c, Repeat<int16_t>({5}, 961 + 959), 961 + 959);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].seq, 0u);
  EXPECT_EQ(blocks[1].seq, 1u);
  EXPECT_EQ(c.pending.size(), 959u);
  EXPECT_TRUE(Push(c, "", 0).empty());  // no frames: nothing happens
  // One silent frame brings the 959 up to 960, and the block is numbered 2, continuing the
  // sequence.
  blocks = Push(c, "", 1, true);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].seq, 2u);
}

TEST(Converter, WorksThroughLongPacketsInPieces) {
  converter c = Make({1, 48000, 16, false, 0});
  auto blocks = Push(c, "", 100000, true);
  ASSERT_EQ(blocks.size(), 104u);  // 100000 = 104 × 960 + 160
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].seq, i);
  EXPECT_EQ(c.pending.size(), 160u);
  // The mono work buffer stays at 4096 samples or fewer although the packet holds 100000 frames,
  // so the packet is worked through in pieces.
  EXPECT_LE(c.mono.capacity(), 4096u);
}

TEST(Converter, ResamplesTo48k) {
  converter c = Make({2, 44100, 16, false, 0});
  // One second in: one second out, less the filter's reach held back.
  auto blocks = Push(c, Repeat<int16_t>({100, 100}, 44100), 44100);
  size_t out = blocks.size() * 960 + c.pending.size();
  // Allows 30 frames for what the resampler holds back.
  EXPECT_NEAR(static_cast<double>(out), 48000.0, 30.0);
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].seq, i);
  // Past the ramp-in, a constant stays that constant: 100 × 2^-15 × 32767 ≈ 100.
  EXPECT_EQ(blocks.back().samples.back(), 100);
}

}  // namespace
}  // namespace th::music
