/*
 * Reads and writes the little-endian format record, and derives the down-mix weights and the
 * 16-bit conversion the converter uses. parseWaveFormat takes channels, rate, block alignment and
 * bits from fixed offsets. For an extensible record it replaces the tag with the first two bytes
 * of the sub-format GUID. It accepts only the integer and float depths the converter can read.
 * waveFormatBytes writes the same layout back.
 */
#include "music/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace th::music {

namespace {

constexpr uint16_t kTagPCM = 1;
constexpr uint16_t kTagFloat = 3;
constexpr uint16_t kTagExtensible = 0xFFFE;

// The common tail -0000-0010-8000-00AA00389B71 of the Windows sub-format GUIDs, as
// stored from byte 28 of an extensible record.
constexpr unsigned char kSubFormatBase[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                              0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads the little-endian field at byte at; the caller has already checked that the bytes exist.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

void PutU16(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutU32(std::string* out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// The down-mix weight of one speaker position (a single mask bit).
float PositionWeight(uint32_t bit) {
  switch (bit) {
    case 0x1:
    case 0x2:
      return 0.5f;  // front left, front right
    case 0x4:
      return 0.7071f;  // front centre
    case 0x8:
      return 0.0f;  // low frequency
    default:
      return 0.3536f;  // surround, side, back, top
  }
}

// The layout assumed for a stream that names none.
uint32_t DefaultMask(int channels) {
  // 0x33 is front left and right plus back left and right. 0x3F adds centre and low frequency
  // (5.1). 0x63F is 5.1 plus the two side speakers.
  switch (channels) {
    case 2:
      return 0x3;
    case 4:
      return 0x33;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

}  // namespace

std::string sampleFormat::kind() const {
  return fmt::format("{}{}", Float ? "float" : "int", Bits);
}

std::string sampleFormat::String() const {
  return fmt::format("{} {} 声道 {}Hz", kind(), Channels, Rate);
}

Result<sampleFormat> parseWaveFormat(std::string_view b) {
  if (b.size() < 16) return Error(fmt::format("WAVEFORMATEX 只有 {} 字节", b.size()));
  uint16_t tag = U16(b, 0);
  sampleFormat f;
  f.Channels = U16(b, 2);
  uint32_t rate = U32(b, 4);
  f.Bits = U16(b, 14);
  if (tag == kTagExtensible) {
    if (b.size() < 40) return Error(fmt::format("WAVEFORMATEXTENSIBLE 只有 {} 字节", b.size()));
    if (std::memcmp(b.data() + 28, kSubFormatBase, sizeof kSubFormatBase) != 0) {
      std::string hex;
      for (size_t i = 24; i < 40; ++i) hex += fmt::format("{:02X}", static_cast<uint8_t>(b[i]));
      return Error("不支持的子格式 " + hex);
    }
    f.ChannelMask = U32(b, 20);
    // The integer or float tag comes from the first two bytes of the sub-format GUID.
    tag = U16(b, 24);
  }
  if (tag == kTagPCM && (f.Bits == 16 || f.Bits == 24 || f.Bits == 32)) {
    f.Float = false;
  } else if (tag == kTagFloat && (f.Bits == 32 || f.Bits == 64)) {
    f.Float = true;
  } else {
    return Error(fmt::format("不支持的采样格式：标签 0x{:04X}，{} 位", tag, f.Bits));
  }
  if (f.Channels == 0 || rate == 0) {
    return Error(fmt::format("声道数 {}、采样率 {} 无效", f.Channels, rate));
  }
  // Rates past what an int holds read as invalid (negative) here, and the converter
  // refuses them; no real engine comes near.
  f.Rate = rate > 0x7FFFFFFF ? -1 : static_cast<int>(rate);
  uint16_t align = U16(b, 12);
  // For example, 2 channels of 24 bits must give 6 bytes per frame.
  if (align != f.blockAlign()) {
    return Error(
        fmt::format("nBlockAlign 为 {}，与 {} 声道 × {} 位不符", align, f.Channels, f.Bits));
  }
  return f;
}

std::string waveFormatBytes(const sampleFormat& f) {
  const uint32_t align = static_cast<uint32_t>(f.blockAlign());
  std::string out;
  out.reserve(40);
  PutU16(&out, f.Float ? kTagExtensible : kTagPCM);
  PutU16(&out, static_cast<uint32_t>(f.Channels));
  PutU32(&out, static_cast<uint32_t>(f.Rate));
  // The byte rate, for example 48000 × 8 = 384000 for stereo float32.
  PutU32(&out, static_cast<uint32_t>(f.Rate) * align);
  PutU16(&out, align);
  PutU16(&out, static_cast<uint32_t>(f.Bits));
  if (!f.Float) {
    PutU16(&out, 0);
    return out;
  }
  // Extension size 22, followed by valid bits, the mask and the sub-format GUID, 40 bytes in all.
  PutU16(&out, 22);
  PutU16(&out, static_cast<uint32_t>(f.Bits));
  PutU32(&out, f.ChannelMask);
  // IEEE-float sub-format 00000003-0000-0010-8000-00AA00389B71 in stored order.
  PutU32(&out, kTagFloat);
  out.append(reinterpret_cast<const char*>(kSubFormatBase), sizeof kSubFormatBase);
  return out;
}

std::vector<float> downmixWeights(int channels, uint32_t mask) {
  if (channels <= 0) return {};
  std::vector<float> w(static_cast<size_t>(channels), 0.0f);
  if (channels == 1) {
    w[0] = 1.0f;
    return w;
  }
  if (mask == 0) mask = DefaultMask(channels);
  if (mask == 0) {
    // With no known layout, for example 3 channels, each channel gets an equal share of 1/3.
    for (float& x : w) x = 1.0f / static_cast<float>(channels);
    return w;
  }
  int ch = 0;
  for (int bit = 0; bit < 32 && ch < channels; ++bit) {
    uint32_t value = 1u << bit;
    // Channels take the set mask bits in ascending order. Channels past the last set bit keep
    // weight 0, and surplus bits are ignored.
    if ((mask & value) != 0) w[static_cast<size_t>(ch++)] = PositionWeight(value);
  }
  float sum = 0;
  for (float x : w) sum += x;
  // For 5.1 the weights sum to 2.4143, which gives front left and right 0.2071, centre 0.2929, low
  // frequency 0 and each surround 0.1464. Stereo sums to exactly 1 and is left as is.
  if (sum > 1.0f) {
    for (float& x : w) x /= sum;
  }
  return w;
}

int16_t floatToInt16(float sample) {
  // The product is computed in double so the clip tests see it exactly. -1.0 gives -32767, and
  // -32768 is reached only beyond full scale.
  double v = static_cast<double>(sample) * 32767.0;
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(std::round(v));
}

}  // namespace th::music
