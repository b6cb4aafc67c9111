/*
 * Every input's frames are summed into one float accumulator whose first element is frame base_.
 * Write adds samples at the input's cursor. Take converts the ready prefix back to samples, drops
 * it from the accumulator and moves base_ forward. ReadyEnd decides how far is ready from the
 * slowest non-idle input, the lag limit and base_. Take marks inputs it left behind as idle until
 * they write again.
 */
#include "platform/audio_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace th::platform {

StreamMixer::StreamMixer(int channels, bool is_float, int64_t max_lag)
    : channels_(std::max(channels, 1)),
      is_float_(is_float),
      max_lag_(std::max<int64_t>(max_lag, 0)) {}

int StreamMixer::AddInput() {
  int id = next_id_++;
  inputs_[id] = Input{base_, false};
  return id;
}

void StreamMixer::RemoveInput(int id) { inputs_.erase(id); }

void StreamMixer::Write(int id, std::string_view data, int64_t frames) {
  auto it = inputs_.find(id);
  if (it == inputs_.end() || frames <= 0) return;
  Input& in = it->second;
  // Clamping keeps the write at or after base_, the first frame still held in acc_.
  in.cursor = std::max(in.cursor, base_);
  in.idle = false;
  const size_t ch = static_cast<size_t>(channels_);
  const size_t sample_bytes = is_float_ ? 4 : 2;
  if (!data.empty()) {
    // Only whole frames present in the data are used; e.g. 2 channels of 16-bit with 10 bytes
    // gives 2 frames.
    frames = std::min<int64_t>(frames, static_cast<int64_t>(data.size() / (ch * sample_bytes)));
  }
  const int64_t end = in.cursor + frames;
  const size_t need = static_cast<size_t>(end - base_) * ch;
  if (acc_.size() < need) acc_.resize(need, 0.0f);
  if (!data.empty()) {
    float* to = acc_.data() + static_cast<size_t>(in.cursor - base_) * ch;
    const auto* from = reinterpret_cast<const unsigned char*>(data.data());
    const size_t samples = static_cast<size_t>(frames) * ch;
    for (size_t i = 0; i < samples; ++i) {
      if (is_float_) {
        float v;
        std::memcpy(&v, from + i * 4, 4);
        to[i] += v;
      } else {
        // Low byte first, then the high byte shifted up, and the result reinterpreted as signed.
        to[i] += static_cast<float>(static_cast<int16_t>(from[i * 2] | from[i * 2 + 1] << 8));
      }
    }
  }
  in.cursor = end;
  written_end_ = std::max(written_end_, end);
}

int64_t StreamMixer::ReadyEnd() const {
  int64_t end = written_end_;
  for (const auto& [id, in] : inputs_) {
    if (!in.idle) end = std::min(end, in.cursor);
  }
  // Example: written_end_ 1000, a non-idle input at 200, max_lag 480: the minimum is 200, but the
  // lag floor 520 wins, so frames up to 520 are ready.
  return std::max({end, written_end_ - max_lag_, base_});
}

int64_t StreamMixer::Take(std::string* out) {
  const int64_t end = ReadyEnd();
  const int64_t frames = end - base_;
  if (frames <= 0) return 0;
  const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(channels_);
  const size_t at = out->size();
  out->resize(at + samples * (is_float_ ? 4 : 2));
  auto* to = reinterpret_cast<unsigned char*>(out->data() + at);
  for (size_t i = 0; i < samples; ++i) {
    float v = acc_[i];
    if (is_float_) {
      std::memcpy(to + i * 4, &v, 4);
    } else {
      // Sums of 16-bit streams can leave the sample range, so they are clamped before rounding.
      auto s = static_cast<int16_t>(std::lround(std::clamp(v, -32768.0f, 32767.0f)));
      to[i * 2] = static_cast<unsigned char>(s & 0xFF);
      to[i * 2 + 1] = static_cast<unsigned char>((s >> 8) & 0xFF);
    }
  }
  acc_.erase(acc_.begin(), acc_.begin() + static_cast<ptrdiff_t>(samples));
  base_ = end;
  for (auto& [id, in] : inputs_) {
    // Inputs that did not reach end have their cursor moved to end and go idle, so their later
    // writes start at the new base_ and stop holding the mix back.
    if (in.cursor < end) {
      in.cursor = end;
      in.idle = true;
    }
  }
  return frames;
}

}  // namespace th::platform
