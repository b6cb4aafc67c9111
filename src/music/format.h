// Sample formats of captured audio: the format record the sound engine speaks
// (Windows' WAVEFORMATEX / WAVEFORMATEXTENSIBLE layout, kept as the common language of
// the capture code), the down-mix weights by speaker position, and the conversion of
// one float sample to 16 bits.
//
// Everything here is a pure function of its arguments and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::music {

// One stream format: interleaved frames of `Channels` samples.
struct sampleFormat {
  int Channels = 0;
  int Rate = 0;        // frames per second
  int Bits = 0;        // 8 × bytes per sample
  bool Float = false;  // IEEE floats, else signed little-endian integers
  // Speaker positions of the channels in ascending bit order (Windows' layout mask:
  // 0x1 front left, 0x2 front right, 0x4 centre, 0x8 low frequency, ...); 0 = none given.
  uint32_t ChannelMask = 0;

  // "float32", "int16", "int24", ...
  std::string kind() const;
  // "float32 2 声道 48000Hz".
  std::string String() const;
  // Bytes per frame.
  int blockAlign() const { return Channels * Bits / 8; }

  bool operator==(const sampleFormat&) const = default;
};

// The stream rates the capture takes: from telephone quality up to the sound servers'
// own limit (8 × 48 kHz). Past either end the resampler's work per sample (its filter
// length, or the output per input sample) grows without bound.
inline constexpr int kMinRate = 8000;
inline constexpr int kMaxRate = 384000;

// Reads a format record (plain or extensible). Fails with the reason in Chinese.
Result<sampleFormat> parseWaveFormat(std::string_view record);

// Builds the record for a format: 18 bytes (plain, PCM) for integers, 40 bytes
// (extensible, IEEE-float sub-format, the mask) for floats.
std::string waveFormatBytes(const sampleFormat& f);

// One weight per input channel for the mono down-mix. Weights that sum above 1 are
// scaled to sum 1, so that a sound present on every channel keeps its level.
std::vector<float> downmixWeights(int channels, uint32_t mask);

// A sample in [-1, 1] as a signed 16-bit value: × 32767, rounded half away from zero,
// clipped; not-a-number gives 0.
int16_t floatToInt16(float v);

}  // namespace th::music
