// Hands the memory the allocator keeps after a burst of work back to the system.
//
// The C library keeps freed memory in its arenas (one per busy thread) for reuse; after a
// console flood or a backup that is tens of megabytes the idle program no longer needs.
// A burst's owner calls ReturnFreeMemorySoon when the burst ends; one return of the free
// memory (malloc_trim) follows once no further call came for a moment, so that a burst
// that goes on costs nothing and many small ones cost one return.
//
// Threads: any thread; never blocks. The first call starts one waiting thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace th::platform {

// How long after the last call the free memory goes back.
inline constexpr std::chrono::milliseconds kReturnMemoryQuiet{1000};

void ReturnFreeMemorySoon();

// Registers `release`, which lets go of memory that a part keeps for reuse during a burst
// (a pool of buffers): it runs on the returning thread just before each return, so that
// what it lets go of goes back as well. The part must stay usable meanwhile and after;
// what it keeps builds up again with use. Registrations last for the process.
void OnReturnFreeMemory(std::function<void()> release);

// How much free space a thread's heap keeps for its next use. With the C library's
// default a request that allocates a few hundred kilobytes (the list of hundreds of
// servers) shrinks its thread's heap when it ends, and the next request faults the same
// pages in again; so each heap keeps up to this much, and allocations up to it come from
// the heaps. Bursts beyond it go back through ReturnFreeMemorySoon.
inline constexpr int kKeptFreeBytes = 512 << 10;

// Sets the allocator's thresholds to kKeptFreeBytes. Call once at start, before threads.
void KeepFreeMemoryForReuse();

// Memory taken straight from the system and given back to it when freed, for the working
// state of a burst's short-lived threads (a compressor's tables). From the C library it
// would come from the arena of the thread that uses it, and an arena other than the main
// one keeps up to kKeptFreeBytes of free space at its end that no return reaches.
// SystemAlloc gives `bytes` aligned to 16, or null when the system has none left.
void* SystemAlloc(size_t bytes);
// REQUIRES: `p` came from SystemAlloc (or is null).
void SystemFree(void* p);

// Bytes of a fixed capacity from SystemAlloc, for the data a burst's threads hand each
// other (a backup's file pieces): one thread takes it and another frees it, and from the
// C library it would stay in the first one's arena, where no return reaches it.
class SystemBuffer {
 public:
  SystemBuffer() = default;
  // Holds `capacity` bytes, zeroed, and size 0; failed() when the system has none left.
  explicit SystemBuffer(size_t capacity);
  SystemBuffer(SystemBuffer&& other) noexcept;
  SystemBuffer& operator=(SystemBuffer&& other) noexcept;
  ~SystemBuffer() { SystemFree(data_); }

  bool failed() const { return data_ == nullptr && capacity_ > 0; }
  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return data_ ? capacity_ : 0; }
  // REQUIRES: n <= capacity().
  void resize(size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// How many times the free memory was handed back so far (for tests).
int FreeMemoryReturns();

}  // namespace th::platform
