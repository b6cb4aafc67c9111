#include "platform/free_memory.h"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace th::platform {

namespace {

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool started = false;                       // guarded by mu
  bool asked = false;                         // guarded by mu
  std::chrono::steady_clock::time_point due;  // guarded by mu
  int returns = 0;                            // guarded by mu

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return asked; });
      // Each new call moves the moment on; the return comes after the last.
      while (std::chrono::steady_clock::now() < due) wake.wait_until(lock, due);
      asked = false;
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
      ++returns;
    }
  }
};

Trimmer& TheTrimmer() {
  static Trimmer* t = new Trimmer();  // its thread runs until the process ends
  return *t;
}

}  // namespace

void ReturnFreeMemorySoon() {
  Trimmer& t = TheTrimmer();
  std::lock_guard lock(t.mu);
  t.due = std::chrono::steady_clock::now() + kReturnMemoryQuiet;
  t.asked = true;
  if (!t.started) {
    t.started = true;
    std::thread([&t] { t.Run(); }).detach();
  }
  t.wake.notify_one();
}

void KeepFreeMemoryForReuse() {
  ::mallopt(M_TRIM_THRESHOLD, kKeptFreeBytes);
  ::mallopt(M_MMAP_THRESHOLD, kKeptFreeBytes);
}

int FreeMemoryReturns() {
  Trimmer& t = TheTrimmer();
  std::lock_guard lock(t.mu);
  return t.returns;
}

}  // namespace th::platform
