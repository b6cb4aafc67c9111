// Measuring test signals: sine waves, the power of one frequency (Goertzel), the fit of
// a sine of known frequency and what is left after it, and the loudest frequency.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace th::music::testing {

// `n` samples of a sine at `freq` Hz sampled at `rate`, amplitude `amp`.
inline std::vector<float> Sine(double freq, int rate, size_t n, double amp = 0.5) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * i / rate));
  }
  return out;
}

template <typename T>
std::vector<double> AsDouble(const std::vector<T>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Mean power of `x` at `freq` Hz (Goertzel), as the power of a sine of that amplitude.
inline double PowerAt(const std::vector<double>& x, double freq, int rate) {
  if (x.empty()) return 0;
  const double w = 2 * std::numbers::pi * freq / rate;
  const double coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (double v : x) {
    double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  double n = static_cast<double>(x.size());
  return 2 * power / (n * n);
}

inline double Energy(const std::vector<double>& x) {
  double e = 0;
  for (double v : x) e += v * v;
  return e;
}

// Removes the best fit of a*sin + b*cos at each of `freqs` and a constant from `x`
// (least squares, solved one frequency at a time twice over, which is ample for the
// well-separated tones the tests use). Returns what is left.
inline std::vector<double> RemoveTones(std::vector<double> x, const std::vector<double>& freqs,
                                       int rate) {
  for (int pass = 0; pass < 2; ++pass) {
    double mean = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double& v : x) v -= mean;
    for (double f : freqs) {
      const double w = 2 * std::numbers::pi * f / rate;
      double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
      }
      double det = ss * cc - sc * sc;
      double a = (xs * cc - xc * sc) / det;
      double b = (xc * ss - xs * sc) / det;
      for (size_t i = 0; i < x.size(); ++i) x[i] -= a * std::sin(w * i) + b * std::cos(w * i);
    }
  }
  return x;
}

// Signal to residual in dB after removing the tones at `freqs`.
inline double SnrDb(const std::vector<double>& x, const std::vector<double>& freqs, int rate) {
  std::vector<double> rest = RemoveTones(x, freqs, rate);
  return 10 * std::log10((Energy(x) - Energy(rest)) / Energy(rest));
}

// The frequency between `lo` and `hi` Hz (in `step` Hz steps) with the most power.
inline double LoudestFrequency(const std::vector<double>& x, int rate, double lo = 50,
                               double hi = 8000, double step = 10) {
  double best = lo, best_power = -1;
  for (double f = lo; f <= hi; f += step) {
    double p = PowerAt(x, f, rate);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

inline double Db(double ratio) { return 10 * std::log10(ratio); }

}  // namespace th::music::testing
