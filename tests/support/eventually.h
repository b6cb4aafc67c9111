// Eventually: waits until a condition holds, polling every 10 ms up to a generous bound.
// The bound only turns a fault into a failure instead of a hang; it is not a speed check.
#pragma once

#include <chrono>
#include <thread>

namespace th::testsupport {

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace th::testsupport
