// The hand-over between a capture thread and its reader: a bounded queue of frames that
// never blocks the producer (a full queue refuses the new frame), and a one-way "done"
// signal.
//
// Every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace th::music {

// One 20 ms block: 960 signed 16-bit samples, 48 kHz mono. `Seq` counts every block the
// capture completed from 0, dropped ones included, so a reader sees gaps where it lost
// frames. The receiver owns `Samples`.
struct Frame {
  uint64_t Seq = 0;
  std::vector<int16_t> Samples;
};

class FrameQueue {
 public:
  explicit FrameQueue(size_t slots) : slots_(slots) {}

  // Queues `f` unless the queue is full or closed; never waits.
  bool TryPush(Frame f);
  // The next frame, waiting for one; nullopt once the queue is closed and empty.
  std::optional<Frame> Pop();
  // The next frame, waiting at most `timeout`; nullopt on time-out or once closed and
  // empty (Closed() tells which).
  std::optional<Frame> PopFor(std::chrono::milliseconds timeout);
  // No frames are queued after this; those in the queue can still be read.
  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Slots() const { return slots_; }

 private:
  const size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool closed_ = false;
};

// A signal that goes from open to closed once.
class DoneSignal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True when closed within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace th::music
