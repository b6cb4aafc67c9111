/*
 * Each of the bounded frame queue and the one-shot signal is a flag guarded by a mutex and a
 * condition variable; the queue adds a list of frames. TryPush notifies after releasing the lock,
 * so a woken reader does not block on that lock at once. Close wakes every waiter, and readers
 * drain what remains before getting nullopt.
 */
#include "music/frame_queue.h"

namespace th::music {

bool FrameQueue::TryPush(Frame f) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || frames_.size() >= slots_) return false;
    frames_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::optional<Frame> FrameQueue::Pop() { return PopFor(std::chrono::milliseconds::max()); }

std::optional<Frame> FrameQueue::PopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !frames_.empty() || closed_; };
  // The unbounded case uses wait, because wait_for with the largest duration would overflow its
  // deadline.
  if (timeout == std::chrono::milliseconds::max()) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, timeout, ready)) {
    return std::nullopt;
  }
  // Reached when woken by Close with nothing queued.
  if (frames_.empty()) return std::nullopt;
  Frame f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

void FrameQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t FrameQueue::Size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

void DoneSignal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool DoneSignal::WaitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

}  // namespace th::music
