// The capture's signal path: the format-record reader and the converter it feeds.
//
// Invariants: a record that reads names a format the record writer gives back unchanged
// (integer formats lose only their mask); the converter takes every format with a rate it
// accepts; whatever bytes and frame counts the packets carry, it hands on only whole blocks
// of 960 samples, numbered one after the other from 0, and never more samples than the
// input can make at 48 kHz.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "music/converter.h"
#include "music/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::music;
  FuzzedDataProvider in(data, size);
  const std::string record = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 48));

  sampleFormat format;
  if (auto parsed = parseWaveFormat(record); parsed.ok()) {
    format = *parsed;
    FUZZ_CHECK(format.Channels > 0 && format.blockAlign() > 0, "a read format has frames");
    if (format.Rate > 0) {
      auto back = parseWaveFormat(waveFormatBytes(format));
      FUZZ_CHECK(back.ok(), "a written record reads");
      sampleFormat want = format;
      if (!want.Float) want.ChannelMask = 0;
      FUZZ_CHECK(*back == want, "a written record reads as the format");
    }
  } else {
    // A format of the fuzzer's own, to reach the converter's checks too.
    format.Channels = in.ConsumeIntegralInRange<int>(-1, 12);
    format.Rate = in.ConsumeIntegralInRange<int>(kMinRate - 1, kMaxRate + 1);
    format.Bits = 8 * in.ConsumeIntegralInRange<int>(0, 8);
    format.Float = in.ConsumeBool();
    format.ChannelMask = in.ConsumeIntegral<uint32_t>();
  }

  auto conv = newConverter(format, in.ConsumeFloatingPointInRange<double>(-1, 8));
  if (!conv.ok()) return 0;
  FUZZ_CHECK(format.Rate >= kMinRate && format.Rate <= kMaxRate,
             "the converter keeps rates in bounds");

  uint64_t next_seq = 0;
  int64_t frames_in = 0;
  const auto emit = [&](uint64_t seq, std::vector<int16_t> samples) {
    FUZZ_CHECK(seq == next_seq, "blocks are numbered in order");
    FUZZ_CHECK(samples.size() == kBlockSamples, "blocks are whole");
    ++next_seq;
  };
  while (in.remaining_bytes() > 0) {
    const int64_t frames = in.ConsumeIntegralInRange<int64_t>(-2, 6000);
    const bool silent = in.ConsumeBool();
    const std::string bytes = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 4096));
    const int64_t whole = static_cast<int64_t>(bytes.size()) / format.blockAlign();
    conv->push(bytes, frames, silent, emit);
    if (frames > 0) frames_in += silent ? frames : std::min(frames, whole);
  }
  const double most = static_cast<double>(frames_in) * kOutRate / format.Rate + 2;
  FUZZ_CHECK(static_cast<double>(next_seq * kBlockSamples + conv->pending.size()) <= most,
             "no more output than the input makes");
  return 0;
}
