/*
 * Tests returning freed memory to the system. ReturnFreeMemorySoon asks for a return that happens
 * later, FreeMemoryReturns counts finished returns, and OnReturnFreeMemory registers callbacks
 * that run before each one. Resident memory read from /proc/self/statm shows that memory freed by
 * another thread shrinks after a return. It also shows that SystemAlloc, SystemFree and
 * SystemBuffer give memory back as soon as it is freed. A size the system cannot supply leaves a
 * SystemBuffer failed.
 */
#include "platform/free_memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
  // statm holds page counts; the second field is resident pages, multiplied by the page size to
  // get bytes.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Waits until `want` returns have happened; false after a minute.
bool WaitForReturns(int want) {
  // 600 polls of 100 ms give the one-minute limit.
  for (int i = 0; i < 600 && FreeMemoryReturns() < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return FreeMemoryReturns() >= want;
}

TEST(FreeMemory, ManyCallsInARowGiveOneReturn) {
  const int before = FreeMemoryReturns();
  // Twenty requests in a row merge into one. After waiting twice the quiet period, no second
  // return has happened.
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
      // Writing a byte into each block makes its page resident, so the later drop can be measured.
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
  // 400000 blocks of 200 bytes come to about 80 MB; the return must give back more than 40 MB of
  // it.
  EXPECT_LT(after, freed_at - 40'000'000L) << "resident " << freed_at << " → " << after;
  std::free(kept);
}

TEST(FreeMemory, SystemMemoryIsWritableAlignedAndGoesBackWhenFreed) {
  constexpr size_t kBytes = size_t{8} << 20;
  const long before = ResidentBytes();
  char* p = static_cast<char*>(SystemAlloc(kBytes));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
  std::memset(p, 1, kBytes);
  EXPECT_EQ(p[kBytes - 1], 1);
  const long used = ResidentBytes();
  EXPECT_GT(used, before + 6'000'000L);
  SystemFree(p);
  // Freeing the 8 MiB must lower resident memory by over 6 MB right away, with no return
  // requested.
  EXPECT_LT(ResidentBytes(), used - 6'000'000L) << "freed memory went back at once";
  SystemFree(nullptr);  // harmless
}

TEST(FreeMemory, ASystemBufferIsZeroedMovesItsBytesAndGoesBackFromAnyThread) {
  static constexpr size_t kBytes = size_t{8} << 20;
  SystemBuffer taken;
  std::thread([&taken] {
    SystemBuffer b(kBytes);
    ASSERT_FALSE(b.failed());
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), kBytes);
    EXPECT_EQ(b.data()[0], 0);
    EXPECT_EQ(b.data()[kBytes - 1], 0);
    std::memset(b.data(), 7, kBytes);
    b.resize(kBytes);
    // After the move the source holds no memory and is not failed, so destroying it frees nothing.
    taken = std::move(b);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
    EXPECT_FALSE(b.failed());
  }).join();
  ASSERT_EQ(taken.size(), kBytes);
  EXPECT_EQ(taken.data()[kBytes - 1], 7);
  const long used = ResidentBytes();
  // Assigning an empty buffer frees the old memory here, on a different thread from the one that
  // allocated it.
  taken = SystemBuffer();  // freed on another thread than the one that took it
  EXPECT_LT(ResidentBytes(), used - 6'000'000L) << "freed memory went back at once";
}

TEST(FreeMemory, ASystemBufferTheSystemCannotGiveHasFailed) {
  // Sizes near SIZE_MAX or 2^62 bytes cannot be supplied, so the buffer reports failure with no
  // data and zero capacity. A zero size, below, is not a failure.
  for (size_t capacity : {SIZE_MAX, SIZE_MAX - 8, size_t{1} << 62}) {
    SystemBuffer b(capacity);
    EXPECT_TRUE(b.failed()) << capacity;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
  }
  SystemBuffer none(0);
  EXPECT_FALSE(none.failed());
  EXPECT_EQ(none.capacity(), 0u);
}

TEST(FreeMemory, RegisteredReleasesRunBeforeEachReturn) {
  std::atomic<int> released{0};
  // The callback stays registered, so each later return runs it again, once per return.
  OnReturnFreeMemory([&released] { ++released; });
  const int before = FreeMemoryReturns();
  ReturnFreeMemorySoon();
  ASSERT_TRUE(WaitForReturns(before + 1));
  EXPECT_EQ(released.load(), 1);
  ReturnFreeMemorySoon();
  ASSERT_TRUE(WaitForReturns(before + 2));
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
}  // namespace th::platform
