// The converter's real-time factor on one core: 44.1 kHz stereo float packets of 10 ms
// (the common case of a stream the server does not convert) turned into 48 kHz mono
// 16-bit blocks, timed by the thread's processor clock.
//
//   music_convert_bench [seconds of audio] [rounds]   (defaults 60 and 5)
//
// Prints the best round's processor time, the real-time factor (seconds of audio per
// second of processor time) and the cost of one packet.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "music/converter.h"

namespace {

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr int kRate = 44100;
  constexpr int kPacket = kRate / 100;  // 10 ms

  // Music-like input: two tones and some noise on each channel.
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  std::vector<float> samples(static_cast<size_t>(kRate) * seconds * 2);
  for (size_t i = 0; i < samples.size() / 2; ++i) {
    double t = static_cast<double>(i) / kRate;
    samples[2 * i] =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t)) + noise(rng);
    samples[2 * i + 1] =
        static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 1234 * t)) + noise(rng);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(samples.data()),
                               samples.size() * sizeof(float));
  const size_t packet_bytes = kPacket * 2 * sizeof(float);

  double best = 1e9;
  uint64_t blocks = 0;
  for (int r = 0; r < rounds; ++r) {
    auto conv = th::music::newConverter({2, kRate, 32, true, 0x3}, 1);
    if (!conv) return 1;
    uint64_t n = 0;
    const double start = ThreadSeconds();
    for (size_t at = 0; at + packet_bytes <= bytes.size(); at += packet_bytes) {
      conv->push(bytes.substr(at, packet_bytes), kPacket, false,
                 [&](uint64_t, std::vector<int16_t>) { ++n; });
    }
    best = std::min(best, ThreadSeconds() - start);
    blocks = n;
  }
  const double packets = static_cast<double>(seconds) * 100;
  fmt::print("{} s of 44.1 kHz stereo float in {} packets → {} blocks\n", seconds, packets, blocks);
  fmt::print("best of {}: {:.3f} s processor time, real-time factor {:.0f}×, {:.1f} µs a packet\n",
             rounds, best, seconds / best, best / packets * 1e6);
  return 0;
}
