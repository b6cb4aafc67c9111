#include "platform/free_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace th::platform {
namespace {

// Resident memory of this process in bytes (/proc/self/statm).
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Waits until `want` returns have happened; false after a minute.
bool WaitForReturns(int want) {
  for (int i = 0; i < 600 && FreeMemoryReturns() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return FreeMemoryReturns() >= want;
}

TEST(FreeMemory, ManyCallsInARowGiveOneReturn) {
  const int before = FreeMemoryReturns();
  for (int i = 0; i < 20; ++i) ReturnFreeMemorySoon();
  ASSERT_TRUE(WaitForReturns(before + 1));
  std::this_thread::sleep_for(kReturnMemoryQuiet * 2);
  EXPECT_EQ(FreeMemoryReturns(), before + 1);
}

TEST(FreeMemory, MemoryFreedByAnotherThreadGoesBackToTheSystem) {
  // Small blocks freed by a thread stay in that thread's arena; one block kept at the end
  // holds the arena's top, so the arena cannot shrink by itself.
  constexpr size_t kBlocks = 400'000, kBlockSize = 200;
  void* kept = nullptr;
  long freed_at = 0;
  std::thread([&] {
    std::vector<void*> blocks(kBlocks);
    for (void*& b : blocks) {
      b = std::malloc(kBlockSize);
      static_cast<char*>(b)[0] = 1;
    }
    kept = std::malloc(kBlockSize);
    for (void* b : blocks) std::free(b);
    freed_at = ResidentBytes();
  }).join();
  const int before = FreeMemoryReturns();
  ReturnFreeMemorySoon();
  ASSERT_TRUE(WaitForReturns(before + 1));
  const long after = ResidentBytes();
  EXPECT_LT(after, freed_at - 40'000'000L) << "resident " << freed_at << " → " << after;
  std::free(kept);
}

}  // namespace
}  // namespace th::platform
