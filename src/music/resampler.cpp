/*
 * Builds the tabulated kernel once per rate pair and converts by stepping an exact rational
 * position through the input. pos counts whole input samples and frac counts the remainder in
 * 1/den, so no rounding error builds up.
 */
#include "music/resampler.h"

#include <cmath>
#include <numbers>

namespace th::music {

namespace {

constexpr int kStepsPerSample = 256;
constexpr double kZeroCrossings = 16;
constexpr double kCutoff = 0.94;
constexpr size_t kHistoryRoom = 4096;

int Gcd(int a, int b) {
  while (b != 0) {
    int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

double sincKernel(double x, double fc, double W) {
  constexpr double kPi = std::numbers::pi;
  double s = x == 0 ? 1.0 : std::sin(kPi * fc * x) / (kPi * fc * x);
  double a = kPi * x / W;
  return s * fc * (0.42 + 0.5 * std::cos(a) + 0.08 * std::cos(2 * a));
}

resampler newResampler(int in_rate, int out_rate) {
  resampler r;
  int g = Gcd(in_rate, out_rate);
  r.num = in_rate / g;
  r.den = out_rate / g;
  // Downsampling lowers the cut-off: 96000→48000 gives fc = 0.47, W ≈ 34.04 and reach 35, while
  // upsampling gives fc = 0.94, W ≈ 17.02 and reach 18.
  double fc = out_rate < in_rate ? kCutoff * out_rate / in_rate : kCutoff;
  double W = kZeroCrossings / fc;
  // The two extra entries keep t[k + 1] in range, and entries at or past W stay 0.
  size_t length = static_cast<size_t>(std::trunc(kStepsPerSample * W)) + 2;
  r.table.resize(length, 0.0f);
  for (size_t k = 0; k < length; ++k) {
    double x = static_cast<double>(k) / kStepsPerSample;
    if (x < W) r.table[k] = static_cast<float>(sincKernel(x, fc, W));
  }
  r.reach = static_cast<int>(std::ceil(W));
  // reach zeros of history put the first real input sample at pos, which is where the delay comes
  // from.
  r.pos = r.reach;
  r.frac = 0;
  r.buf.reserve(static_cast<size_t>(r.reach) + kHistoryRoom);
  r.buf.assign(static_cast<size_t>(r.reach), 0.0f);
  return r;
}

std::vector<float>& resampler::process(const std::vector<float>& in, std::vector<float>& out) {
  buf.insert(buf.end(), in.begin(), in.end());
  const size_t length = table.size();
  const float* b = buf.data();
  const float* t = table.data();
  // An output is made only once all its taps up to pos + reach are present. This test alone
  // decides progress, so packet boundaries do not change the output.
  while (static_cast<size_t>(pos + reach) < buf.size()) {
    const double instant = static_cast<double>(frac) / den;
    float acc = 0;
    float wsum = 0;
    for (int j = pos - reach + 1; j <= pos + reach; ++j) {
      double u = std::fabs(static_cast<double>(j - pos) - instant) * kStepsPerSample;
      size_t k = static_cast<size_t>(u);
      float w = 0;
      if (k + 1 < length)
        w = t[k] + (t[k + 1] - t[k]) * static_cast<float>(u - static_cast<double>(k));
      acc += b[j] * w;
      wsum += w;
    }
    out.push_back(wsum > 0 ? acc / wsum : acc);
    frac += num;
    // For 44100→48000 (147/160), frac goes 0, 147, then 134 with pos advanced by 1.
    pos += frac / den;
    frac %= den;
  }
  int drop = pos - reach;
  if (drop > 0) {
    buf.erase(buf.begin(), buf.begin() + drop);
    pos -= drop;
  }
  return out;
}

}  // namespace th::music
