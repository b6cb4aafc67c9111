/*
 * Turns packets of one capture stream into numbered 960-sample int16 mono blocks. newConverter
 * checks the format and sets the down-mix weights and the gain; it builds a resampler only when
 * the rate is not 48 kHz. push trims short data to whole frames and feeds convertChunk at most
 * 4096 frames at a time. convertChunk fills the scratch list mono (zeros for silence, decode
 * otherwise) and passes it through the resampler into out. It then scales and quantises the
 * samples into pending and emits each full block with the next seq. pending and the resampler's
 * history are what carries over between calls.
 */
#include "music/converter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "util/text.h"

namespace th::music {

namespace {

// Frames converted at a time: a long packet (a long stretch of silence above all) is
// worked through in pieces of this size, so the scratch lists stay small. The output
// does not depend on how a stream is cut.
constexpr int64_t kChunkFrames = 4096;

// Reads one little-endian sample, scaled to about [-1, 1). A 24-bit sample is placed in the top
// three bytes of a 32-bit word so that the cast sign-extends it: bytes 00 00 80 give 0x80000000,
// that is -2^31, and times 2^-31 that is -1.0. Any integer Bits other than 16 and 24 is read as
// 32.
float ReadSample(const unsigned char* p, const sampleFormat& f) {
  if (f.Float) {
    if (f.Bits == 32) {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    double v;
    std::memcpy(&v, p, 8);
    return static_cast<float>(v);
  }
  switch (f.Bits) {
    case 16: {
      int16_t v = static_cast<int16_t>(p[0] | p[1] << 8);
      return static_cast<float>(v) * 0x1p-15f;
    }
    case 24: {
      uint32_t u = static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                   static_cast<uint32_t>(p[2]) << 24;
      return static_cast<float>(static_cast<int32_t>(u)) * 0x1p-31f;
    }
    default: {
      uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
      return static_cast<float>(static_cast<int32_t>(u)) * 0x1p-31f;
    }
  }
}

}  // namespace

Result<converter> newConverter(const sampleFormat& format, double gain) {
  if (format.Channels <= 0 || format.Rate <= 0) {
    return Error("采集格式无效：" + format.String());
  }
  bool supported = format.Float ? (format.Bits == 32 || format.Bits == 64)
                                : (format.Bits == 16 || format.Bits == 24 || format.Bits == 32);
  if (!supported || format.Rate < kMinRate || format.Rate > kMaxRate) {
    return Error("不支持的采集格式：" + format.String());
  }
  converter c;
  c.in = format;
  c.weights = downmixWeights(format.Channels, format.ChannelMask);
  c.gain = gain > 0 ? static_cast<float>(gain) : 1.0f;
  if (format.Rate != kOutRate) c.rs = newResampler(format.Rate, kOutRate);
  return c;
}

std::string converter::describe() const {
  std::vector<std::string> steps;
  if (in.Channels > 1) steps.push_back(fmt::format("下混 {}→1", in.Channels));
  if (rs) steps.push_back(fmt::format("重采样 {}→{}Hz", in.Rate, kOutRate));
  if (in.Float || in.Bits != 16) steps.push_back(in.kind() + "→int16");
  if (gain != 1.0f) steps.push_back(fmt::format("增益 ×{:.2f}", gain));
  return util::Join(steps, "，");
}

void converter::decode(std::string_view data, int64_t frames) {
  const size_t bytes = static_cast<size_t>(in.Bits / 8);
  const size_t frame_bytes = bytes * weights.size();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (int64_t i = 0; i < frames; ++i, p += frame_bytes) {
    float sum = 0;
    for (size_t ch = 0; ch < weights.size(); ++ch) {
      // Skipping a zero weight, such as the low-frequency channel's, keeps a not-a-number or
      // infinite sample on that channel out of the sum, since 0 × NaN is NaN.
      if (weights[ch] == 0) continue;
      sum += ReadSample(p + ch * bytes, in) * weights[ch];
    }
    mono.push_back(std::isnan(sum) ? 0.0f : sum);
  }
}

void converter::push(std::string_view data, int64_t frames, bool silent, const BlockSink& emit) {
  if (frames < 1) return;
  const size_t frame_bytes = static_cast<size_t>(in.blockAlign());
  // Only whole frames are converted. For example, 1000 bytes of 4-byte stereo int16 with frames =
  // 300 becomes 250 frames, and any trailing partial frame is dropped.
  if (!silent && data.size() < static_cast<uint64_t>(frames) * frame_bytes) {
    frames = static_cast<int64_t>(data.size() / frame_bytes);
  }
  while (frames > 0) {
    int64_t n = std::min(frames, kChunkFrames);
    convertChunk(data, n, silent, emit);
    if (!silent) data.remove_prefix(static_cast<size_t>(n) * frame_bytes);
    frames -= n;
  }
}

void converter::convertChunk(std::string_view data, int64_t frames, bool silent,
                             const BlockSink& emit) {
  mono.clear();
  if (silent) {
    mono.assign(static_cast<size_t>(frames), 0.0f);
  } else {
    decode(data, frames);
  }
  const std::vector<float>* samples = &mono;
  if (rs) {
    out.clear();
    samples = &rs->process(mono, out);
  }
  for (float s : *samples) pending.push_back(floatToInt16(s * gain));
  size_t at = 0;
  // pending keeps what did not fill a block. For example, 500 samples left over plus 4096 new ones
  // give four blocks of 960, and 756 samples wait for the next call.
  while (pending.size() - at >= kBlockSamples) {
    std::vector<int16_t> block(pending.begin() + static_cast<ptrdiff_t>(at),
                               pending.begin() + static_cast<ptrdiff_t>(at + kBlockSamples));
    emit(seq++, std::move(block));
    at += kBlockSamples;
  }
  // A single erase of the emitted prefix, rather than one erase per block.
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(at));
}

}  // namespace th::music
