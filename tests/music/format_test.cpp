// Format records (reading and writing), the down-mix weights and the 16-bit conversion.
#include "music/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace th::music {
namespace {

// Appends the low 16 bits of v, low byte first.
void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the value is little-endian across four bytes.
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// A plain record (18 bytes).
std::string Plain(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t align, uint16_t bits) {
  // The fields in order are tag, channels, rate, bytes per second (rate × align), align, bits per
  // sample, and a zero extra size.
  std::string s;
  Put16(&s, tag);
  Put16(&s, channels);
  Put32(&s, rate);
  Put32(&s, rate * align);
  Put16(&s, align);
  Put16(&s, bits);
  Put16(&s, 0);
  return s;
}

// An extensible record (40 bytes) whose sub-format is `sub_tag` on the common base, or
// on a different tail when `other_base`.
std::string Extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint32_t mask,
                       uint16_t sub_tag, bool other_base = false) {
  // Starts from a plain record with tag 0xFFFE and align channels × bits / 8, then cuts the
  // extra-size field so the extension can follow.
  std::string s = Plain(0xFFFE, channels, rate, static_cast<uint16_t>(channels * bits / 8), bits);
  s.resize(16);
  // 22 is the extension's size: 2 bytes of valid bits, 4 of mask and 16 of sub-format, whose first
  // 4 bytes are sub_tag and whose rest is the fixed 12-byte tail.
  Put16(&s, 22);
  Put16(&s, bits);
  Put32(&s, mask);
  Put32(&s, sub_tag);
  const unsigned char base[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                  0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  s.append(reinterpret_cast<const char*>(base), sizeof base);
  // Index 39 is the last byte of the tail, so the tag stays intact while the tail no longer
  // matches.
  if (other_base) s[39] = 0x72;
  return s;
}

TEST(SampleFormat, NamesItsKindAndItself) {
  EXPECT_EQ((sampleFormat{2, 48000, 32, true, 3}).String(), "float32 2 声道 48000Hz");
  EXPECT_EQ((sampleFormat{6, 44100, 24, false, 0}).kind(), "int24");
  EXPECT_EQ((sampleFormat{1, 96000, 64, true, 0}).kind(), "float64");
  // 6 channels × 24 bits / 8 = 18 bytes per frame.
  EXPECT_EQ((sampleFormat{6, 44100, 24, false, 0}).blockAlign(), 18);
}

TEST(ParseWaveFormat, ReadsSupportedRecords) {
  struct Case {
    const char* name;
    std::string record;
    sampleFormat want;
  };
  // A 16-byte plain record without the extra-size field is accepted. Plain records give mask 0,
  // while extensible ones keep their mask.
  for (const auto& c : std::vector<Case>{
           {"pcm16 stereo, 16 bytes",
            Plain(1, 2, 48000, 4, 16).substr(0, 16),
            {2, 48000, 16, false, 0}},
           {"pcm24 mono", Plain(1, 1, 44100, 3, 24), {1, 44100, 24, false, 0}},
           {"float32 plain", Plain(3, 2, 48000, 8, 32), {2, 48000, 32, true, 0}},
           {"float64 plain", Plain(3, 1, 96000, 8, 64), {1, 96000, 64, true, 0}},
           {"extensible float 5.1", Extensible(6, 48000, 32, 0x3F, 3), {6, 48000, 32, true, 0x3F}},
           {"extensible pcm32", Extensible(2, 192000, 32, 0x3, 1), {2, 192000, 32, false, 0x3}},
       }) {
    SCOPED_TRACE(c.name);
    auto f = parseWaveFormat(c.record);
    ASSERT_TRUE(f.ok()) << f.error().message();
    EXPECT_EQ(*f, c.want);
  }
}

TEST(ParseWaveFormat, RefusesWhatItCannotRead) {
  // Align 3 where 2 × 16 / 8 = 4 is expected.
  std::string bad_align = Plain(1, 2, 48000, 3, 16);
  // Identical to a valid extensible float record except for its last byte.
  std::string other_base = Extensible(2, 48000, 32, 3, 3, true);
  struct Case {
    const char* name;
    std::string record;
    std::string want;
  };
  // Each record is built to break one rule only: the 20-bit, 8-bit and 16-bit float records have
  // matching aligns of 5, 2 and 4, and the zero-channel one has align 0.
  for (const auto& c : std::vector<Case>{
           {"too short", std::string(15, '\0'), "WAVEFORMATEX 只有 15 字节"},
           {"short extensible", Extensible(2, 48000, 32, 3, 3).substr(0, 30),
            "WAVEFORMATEXTENSIBLE 只有 30 字节"},
           {"foreign sub-format", other_base,
            "不支持的子格式 03000000000010008000"
            "00AA00389B72"},
           {"20-bit integers", Plain(1, 2, 48000, 5, 20), "不支持的采样格式：标签 0x0001，20 位"},
           {"8-bit integers", Plain(1, 2, 48000, 2, 8), "不支持的采样格式：标签 0x0001，8 位"},
           {"16-bit floats", Plain(3, 2, 48000, 4, 16), "不支持的采样格式：标签 0x0003，16 位"},
           {"extensible a-law", Extensible(2, 8000, 16, 3, 6),
            "不支持的采样格式：标签 0x0006，16 位"},
           {"no channels", Plain(1, 0, 48000, 0, 16), "声道数 0、采样率 48000 无效"},
           {"no rate", Plain(1, 2, 0, 4, 16), "声道数 2、采样率 0 无效"},
           {"block align", bad_align, "nBlockAlign 为 3，与 2 声道 × 16 位不符"},
       }) {
    SCOPED_TRACE(c.name);
    auto f = parseWaveFormat(c.record);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(WaveFormatBytes, WritesPlainIntegersAndExtensibleFloats) {
  // An integer format is written as the plain 18-byte record, so its mask 0x3F is not kept.
  std::string pcm = waveFormatBytes({6, 44100, 24, false, 0x3F});
  EXPECT_EQ(pcm, Plain(1, 6, 44100, 18, 24));

  // A float format is written as the 40-byte extensible record, mask included.
  std::string fl = waveFormatBytes({2, 48000, 32, true, 0x3});
  ASSERT_EQ(fl.size(), 40u);
  EXPECT_EQ(fl, Extensible(2, 48000, 32, 0x3, 3));
}

TEST(WaveFormatBytes, ReadsBackAsWritten) {
  // The integer cases carry mask 0, because a plain record holds no mask and reads back as 0.
  for (const sampleFormat& f : std::vector<sampleFormat>{{2, 48000, 32, true, 0x3},
                                                         {8, 96000, 64, true, 0x63F},
                                                         {2, 44100, 16, false, 0},
                                                         {1, 22050, 32, false, 0}}) {
    SCOPED_TRACE(f.String());
    auto back = parseWaveFormat(waveFormatBytes(f));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, f);
  }
}

// Divides each weight by their sum so the expected weights add up to 1, keeping the overall level.
std::vector<float> Scaled(std::vector<float> w) {
  float sum = 0;
  for (float x : w) sum += x;
  for (float& x : w) x /= sum;
  return w;
}

TEST(DownmixWeights, WeighsEachSpeakerAndKeepsTheLevel) {
  struct Case {
    const char* name;
    int channels;
    uint32_t mask;
    std::vector<float> want;
  };
  // Without a mask, 4, 6 and 8 channels get per-speaker weights, while 3 and 5 channels get equal
  // shares. With a mask, channels beyond its bits get no weight, and these masked weights are not
  // rescaled to sum 1.
  for (const auto& c : std::vector<Case>{
           {"mono", 1, 0x4, {1}},
           {"stereo, no mask", 2, 0, {0.5f, 0.5f}},
           {"stereo", 2, 0x3, {0.5f, 0.5f}},
           {"quad, no mask", 4, 0, Scaled({0.5f, 0.5f, 0.3536f, 0.3536f})},
           {"5.1, no mask", 6, 0, Scaled({0.5f, 0.5f, 0.7071f, 0, 0.3536f, 0.3536f})},
           {"7.1, no mask (0x63F)", 8, 0,
            Scaled({0.5f, 0.5f, 0.7071f, 0, 0.3536f, 0.3536f, 0.3536f, 0.3536f})},
           {"3 channels, no mask", 3, 0, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
           {"5 channels, no mask", 5, 0, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f}},
           {"fewer mask bits than channels", 4, 0x3, {0.5f, 0.5f, 0, 0}},
           {"centre and low frequency", 2, 0xC, {0.7071f, 0}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<float> w = downmixWeights(c.channels, c.mask);
    ASSERT_EQ(w.size(), c.want.size());
    for (size_t i = 0; i < w.size(); ++i) EXPECT_FLOAT_EQ(w[i], c.want[i]) << "channel " << i;
  }
}

TEST(FloatToInt16, ScalesRoundsAndClips) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    int16_t want;
  };
  // Samples scale by 32767, round half away from zero and clip to the int16 range. So -1 and
  // -1.0000001 give -32767, -2 reaches -32768, and NaN gives 0.
  for (const auto& c : std::vector<Case>{{0, 0},
                                         {1, 32767},
                                         {-1, -32767},
                                         {0.5f, 16384},  // 16383.5 rounds away from zero
                                         {-0.5f, -16384},
                                         {1.5f, 32767},
                                         {-1.0000001f, -32767},
                                         {-2, -32768},
                                         {nan, 0},
                                         {inf, 32767},
                                         {-inf, -32768}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(floatToInt16(c.in), c.want);
  }
}

}  // namespace
}  // namespace th::music
