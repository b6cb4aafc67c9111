// The signal path of one capture stream: packets in the stream's own format become
// numbered blocks of 960 signed 16-bit mono samples at 48 kHz (20 ms each).
//
// Each packet is decoded, down-mixed to mono (downmixWeights), resampled to 48 kHz when
// the stream runs at another rate, multiplied by the gain, converted to 16 bits and cut
// into blocks; what does not fill a block waits for the next packet. Short data is cut
// to whole frames, not-a-number becomes 0 and values past full scale clip, so a packet
// never fails. Nothing is flushed at the end.
//
// A converter belongs to the one thread that reads the stream; the emit callback runs on
// that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "music/format.h"
#include "music/resampler.h"
#include "util/result.h"

namespace th::music {

inline constexpr int kOutRate = 48000;
inline constexpr size_t kBlockSamples = 960;

// Receives one completed block: its sequence number (from 0) and its samples, a fresh
// list that the receiver owns.
using BlockSink = std::function<void(uint64_t seq, std::vector<int16_t> samples)>;

class converter {
 public:
  // Converts one packet of `frames` frames (see the file comment). `silent` packets
  // count as that many frames of silence and their data is not read.
  void push(std::string_view data, int64_t frames, bool silent, const BlockSink& emit);

  // The steps that apply, joined by "，": "下混 2→1，重采样 44100→48000Hz，float32→int16".
  std::string describe() const;

  sampleFormat in;
  std::vector<float> weights;
  float gain = 1;
  std::optional<resampler> rs;
  std::vector<float> mono;
  std::vector<float> out;
  std::vector<int16_t> pending;
  uint64_t seq = 0;

 private:
  void convertChunk(std::string_view data, int64_t frames, bool silent, const BlockSink& emit);
  void decode(std::string_view data, int64_t frames);
};

// Fails for a format the converter cannot read ("采集格式无效：…", "不支持的采集格式：…").
// A gain of 0 or less means 1.
Result<converter> newConverter(const sampleFormat& format, double gain);

}  // namespace th::music
