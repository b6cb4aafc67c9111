// Sums several streams that arrive on their own schedules into one: the recordings of
// each sink input of one program.
//
// Every input has a write position. Frames are handed on once every input has written
// them, except that an input more than `max_lag` frames behind the furthest one (paused,
// or slow to start) no longer holds the others back: it counts as silent for what it
// missed, stops holding anything back, and what it writes later joins the mix at the
// first frame not handed on yet (where a new input starts, too). Float streams are
// summed as they are; 16-bit ones are summed and clipped.
//
// Not thread-safe: one recording thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace th::platform {

class StreamMixer {
 public:
  // `is_float`: 32-bit float samples, else signed 16-bit; both little-endian.
  StreamMixer(int channels, bool is_float, int64_t max_lag);

  // A new input; returns its id.
  int AddInput();
  // Forgets an input; what it wrote stays in the mix.
  void RemoveInput(int id);
  size_t Inputs() const { return inputs_.size(); }

  // Adds `frames` frames of `data` (frames × the frame size bytes), or of silence when
  // `data` is empty, at the input's write position.
  void Write(int id, std::string_view data, int64_t frames);

  // Appends the frames ready to hand on to `out` in the stream's format; returns how
  // many. With no inputs left, everything written is ready.
  int64_t Take(std::string* out);

 private:
  int64_t ReadyEnd() const;

  int channels_;
  bool is_float_;
  int64_t max_lag_;
  int next_id_ = 0;
  int64_t base_ = 0;        // frame number of acc_[0]
  std::vector<float> acc_;  // sums of the frames not handed on yet
  struct Input {
    int64_t cursor = 0;  // next frame number it writes
    bool idle = false;   // fell behind; holds nothing back until it writes again
  };
  std::map<int, Input> inputs_;
  int64_t written_end_ = 0;  // one past the furthest frame any input wrote
};

}  // namespace th::platform
