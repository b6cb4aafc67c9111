// The memory of a backup and of a restore stays within the backup's bound however many
// files the world holds, and goes back to the system after each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "inst/backup.h"
#include "inst/temp_dir.h"
#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "support/eventually.h"
#include "zip/deflate_pipe.h"

namespace th::inst {
namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 60000;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Starts the peak over from the memory held now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Waits for the free memory to have gone back to the system once more; the child ends
// with code 5 when it never does.
void WaitForReturn() {
  const int before = platform::FreeMemoryReturns();
  platform::ReturnFreeMemorySoon();
  if (!testsupport::Eventually([&] { return platform::FreeMemoryReturns() != before; })) {
    std::fprintf(stderr, "the free memory never went back to the system\n");
    std::_Exit(5);
  }
}

struct Measured {
  long peak_kib = 0;  // above what was held before
  long kept_kib = 0;  // held after, above what was held before
};

template <typename F>
Measured Measure(F&& run) {
  WaitForReturn();
  const long before = StatusKib("VmRSS");
  ResetPeak();
  run();
  Measured m;
  m.peak_kib = StatusKib("VmHWM") - before;
  WaitForReturn();
  m.kept_kib = StatusKib("VmRSS") - before;
  return m;
}

// Files of 0-63 bytes in folders of 200, as the data of a long-played world.
void MakeWorld(const fs::path& root, int files) {
  const std::string data(64, 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("world/d" + std::to_string(i / 200));
    if (i % 200 == 0) fs::create_directories(folder);
    std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
        .write(data.data(), i % 64);
  }
}

struct BackupAndRestore {
  Measured backup, restore;
};

// Backs up and restores a world of `files` small files; the child ends with code 3 or 4
// when either fails.
BackupAndRestore MeasureWorld(const fs::path& root, int files) {
  MakeWorld(root, files);
  BackupAndRestore m;
  m.backup = Measure([&] {
    if (!zipDirs(root, {"world"}, root / "b.zip").ok()) std::_Exit(3);
  });
  m.restore = Measure([&] {
    auto got = unzipTo(root / "b.zip", root / "out", {"world"});
    if (!got.ok() || got->written != files) std::_Exit(4);
  });
  std::fprintf(stderr,
               "%d files: backup peak +%ld KiB, kept %ld; restore peak +%ld KiB, kept %ld\n", files,
               m.backup.peak_kib, m.backup.kept_kib, m.restore.peak_kib, m.restore.kept_kib);
  return m;
}

long BoundKib() {
  return static_cast<long>(zip::DeflatePipeBytes(platform::UsableCpus()) >> 10) + 16 * 1024;
}

bool WithinTheBound(const BackupAndRestore& m) {
  constexpr long kKeptKib = 4 * 1024;
  return m.backup.peak_kib <= BoundKib() && m.restore.peak_kib <= BoundKib() &&
         m.backup.kept_kib <= kKeptKib && m.restore.kept_kib <= kKeptKib;
}

// Run in a process of its own (the death test's), so that what the other tests hold or
// left in the allocator does not count.
TEST(BackupMemory, SixtyThousandSmallFilesBackUpAndRestoreWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        std::_Exit(WithinTheBound(MeasureWorld(dir.path(), kFiles)) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// What a backup and a restore keep of each file is on disk, not in memory: five times the
// files take no more memory than the first count, far past the point where the lists
// leave memory.
TEST(BackupMemory, FiveTimesTheFilesTakeNoMoreMemory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TempDir few;
        testing::TempDir many;
        const BackupAndRestore first = MeasureWorld(few.path(), 40000);
        const BackupAndRestore five_times = MeasureWorld(many.path(), 200000);
        // Far less than a byte per file more.
        constexpr long kGrowthKib = 2 * 1024;
        std::_Exit(WithinTheBound(first) && WithinTheBound(five_times) &&
                           five_times.backup.peak_kib - first.backup.peak_kib <= kGrowthKib &&
                           five_times.restore.peak_kib - first.restore.peak_kib <= kGrowthKib
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace th::inst
