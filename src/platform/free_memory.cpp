/*
 * One Trimmer, made on first use and never destroyed, holds a deadline and the registered release
 * callbacks under one mutex. ReturnFreeMemorySoon pushes the deadline out, marks a request and
 * wakes the Trimmer's thread, which it starts on the first call. Once the deadline passes with no
 * newer call, that thread runs every release outside the lock, calls malloc_trim and counts one
 * return. SystemAlloc maps each block on its own behind a 16-byte header that records the
 * mapping's length, which SystemFree reads back to unmap it. SystemBuffer owns one such block and
 * can only be moved.
 */
#include "platform/free_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/thread_start.h"

namespace th::platform {

namespace {

struct Trimmer {
  std::mutex mu;
  std::condition_variable wake;
  bool started = false;                         // guarded by mu
  bool asked = false;                           // guarded by mu
  std::chrono::steady_clock::time_point due;    // guarded by mu
  int returns = 0;                              // guarded by mu
  // Only ever appended to; every round runs all of them in registration order.
  std::vector<std::function<void()>> releases;  // guarded by mu

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      // The predicate covers spurious wake-ups: the thread sleeps until a call has set `asked`.
      wake.wait(lock, [this] { return asked; });
      // Each new call moves the moment on; the return comes after the last.
      while (std::chrono::steady_clock::now() < due) wake.wait_until(lock, due);
      // Cleared before the lock is dropped, so a call that comes during the releases or the trim
      // sets it again and causes one more round.
      asked = false;
      // A copy, so the callbacks run without the mutex and may themselves call OnReturnFreeMemory;
      // anything registered meanwhile runs in the next round.
      const std::vector<std::function<void()>> now = releases;
      lock.unlock();
      for (const auto& release : now) release();
      ::malloc_trim(0);
      lock.lock();
      ++returns;
    }
  }
};

Trimmer& TheTrimmer() {
  // Because the object is never deleted, the detached thread cannot outlive it during static
  // destruction.
  static Trimmer* t = new Trimmer();  // its thread runs until the process ends
  return *t;
}

}  // namespace

void ReturnFreeMemorySoon() {
  Trimmer& t = TheTrimmer();
  std::lock_guard lock(t.mu);
  // For example, calls at 0 s and 0.6 s move the deadline to 1.6 s, so there is one return about
  // then.
  t.due = std::chrono::steady_clock::now() + kReturnMemoryQuiet;
  t.asked = true;
  // Without a thread the memory is not returned this time; a later call tries again.
  if (!t.started) t.started = util::StartDetached([&t] { t.Run(); }).ok();
  // Wakes the waiting thread, which then re-reads `due` inside its wait_until loop.
  t.wake.notify_one();
}

void OnReturnFreeMemory(std::function<void()> release) {
  Trimmer& t = TheTrimmer();
  std::lock_guard lock(t.mu);
  t.releases.push_back(std::move(release));
}

namespace {
constexpr size_t kSystemHeader = 16;  // the mapping's length, and the alignment kept
}  // namespace

void* SystemAlloc(size_t bytes) {
  // Keeps `bytes + kSystemHeader` from wrapping; larger requests get null.
  if (bytes > SIZE_MAX - kSystemHeader) return nullptr;
  const size_t length = bytes + kSystemHeader;
  void* start = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return nullptr;
  // The length goes in the first bytes of the page-aligned mapping, and the caller gets the
  // address 16 bytes in.
  std::memcpy(start, &length, sizeof(length));
  return static_cast<char*>(start) + kSystemHeader;
}

void SystemFree(void* p) {
  if (p == nullptr) return;
  char* start = static_cast<char*>(p) - kSystemHeader;
  size_t length = 0;
  std::memcpy(&length, start, sizeof(length));
  ::munmap(start, length);
}

// A capacity of 0 maps nothing, so failed() is false; anonymous mappings start zero-filled.
SystemBuffer::SystemBuffer(size_t capacity)
    : data_(capacity > 0 ? static_cast<char*>(SystemAlloc(capacity)) : nullptr),
      capacity_(capacity) {}

// The source is left empty, so its destructor frees nothing.
SystemBuffer::SystemBuffer(SystemBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

SystemBuffer& SystemBuffer::operator=(SystemBuffer&& other) noexcept {
  if (this != &other) {
    // The old block is released before the other's is taken over.
    SystemFree(data_);
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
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
