// The quit queue: one slot that carries quit requests to whoever waits for the end of
// the run (the entry point, or the window's quit watcher). Putting never blocks: a
// request that finds the slot taken is dropped, so any number of requests ends exactly
// one wait. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace th::main {

class QuitQueue {
 public:
  // Puts a request; false when the slot was already taken (the request is dropped).
  bool TryPut() {
    {
      std::lock_guard lock(mu_);
      if (full_) return false;
      full_ = true;
    }
    cv_.notify_one();
    return true;
  }

  // Waits for a request and takes it.
  void Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return full_; });
    full_ = false;
  }

  // Takes a request when one is there.
  bool TryTake() {
    std::lock_guard lock(mu_);
    bool had = full_;
    full_ = false;
    return had;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace th::main
