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

// How many times the free memory was handed back so far (for tests).
int FreeMemoryReturns();

}  // namespace th::platform
