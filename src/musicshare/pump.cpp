/*
 * Moves captured frames to the link. pumpFrames pops frames until the queue is empty and closed,
 * counts and drops frames that are all zero, and passes every other frame to `send`. At volume 100
 * the frame goes out as it is; at any other volume it goes out as a copy made by scaled.
 */
#include "musicshare/pump.h"

#include <algorithm>

namespace th::musicshare {

std::vector<int16_t> scaled(std::span<const int16_t> samples, int32_t volume) {
  std::vector<int16_t> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    // Worked values: sample 20000 at volume 200 gives 40000, which is clamped to 32767. Sample -3
    // at volume 50 gives -150 / 100 = -1.
    const int32_t v = int32_t{samples[i]} * volume / 100;
    out[i] = static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
  }
  return out;
}

void pumpFrames(music::FrameQueue& frames, const std::atomic<int32_t>& volume,
                std::atomic<uint64_t>& silent,
                const std::function<void(std::span<const int16_t>)>& send) {
  while (std::optional<music::Frame> f = frames.Pop()) {
    const std::vector<int16_t>& s = f->Samples;
    if (std::all_of(s.begin(), s.end(), [](int16_t v) { return v == 0; })) {
      silent.fetch_add(1);
      continue;
    }
    const int32_t vol = volume.load();
    if (vol == 100) {
      send(s);
    } else {
      send(scaled(s, vol));
    }
  }
}

}  // namespace th::musicshare
