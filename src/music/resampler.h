// A windowed-sinc sample-rate converter for one mono stream.
//
// The filter is a Blackman-windowed sinc with 16 zero crossings on each side, its
// cut-off at 94 % of the lower of the two Nyquist frequencies; it is tabulated once
// (256 entries per input sample, linear interpolation between them) so that no sine is
// computed per sample, and the taps of each output sample are normalised by their sum.
// The output is a pure function of the input stream: feeding it in any packet sizes
// gives the same samples, bit for bit. It delays the signal by `reach` input samples
// and keeps those across calls; nothing is flushed at the end.
//
// A resampler belongs to one thread; it holds no lock.
#pragma once

#include <vector>

namespace th::music {

class resampler {
 public:
  // Appends the output for `in` to `out` and returns `out`.
  std::vector<float>& process(const std::vector<float>& in, std::vector<float>& out);

  int num = 0;    // input rate / gcd of the two rates
  int den = 0;    // output rate / the same divisor
  int pos = 0;    // index in buf of the input sample at or before the next output instant
  int frac = 0;   // fraction of the next output instant, in 1/den input samples
  int reach = 0;  // half-width of the filter in whole input samples
  std::vector<float> table;  // the kernel by distance, 256 entries per input sample
  std::vector<float> buf;    // input not yet wholly consumed
};

// REQUIRES: both rates above 0.
resampler newResampler(int in_rate, int out_rate);

// The Blackman-windowed sinc at distance x (input samples) for cut-off fc (a fraction of
// the input Nyquist frequency) and half-width W.
double sincKernel(double x, double fc, double W);

}  // namespace th::music
