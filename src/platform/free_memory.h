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

namespace th::platform {

// How long after the last call the free memory goes back.
inline constexpr std::chrono::milliseconds kReturnMemoryQuiet{1000};

void ReturnFreeMemorySoon();

// How much free space a thread's heap keeps for its next use. With the C library's
// default a request that allocates a few hundred kilobytes (the list of hundreds of
// servers) shrinks its thread's heap when it ends, and the next request faults the same
// pages in again; so each heap keeps up to this much, and allocations up to it come from
// the heaps. Bursts beyond it go back through ReturnFreeMemorySoon.
inline constexpr int kKeptFreeBytes = 512 << 10;

// Sets the allocator's thresholds to kKeptFreeBytes. Call once at start, before threads.
void KeepFreeMemoryForReuse();

// How many times the free memory was handed back so far (for tests).
int FreeMemoryReturns();

}  // namespace th::platform
