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
#include "inst/deflate_pipe.h"
#include "inst/temp_dir.h"
#include "platform/free_memory.h"
#include "platform/usable_cpus.h"
#include "support/eventually.h"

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

// Run in a process of its own (the death test's), so that what the other tests hold or
// left in the allocator does not count.
TEST(BackupMemory, SixtyThousandSmallFilesBackUpAndRestoreWithinTheBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::TempDir dir;
        // Files of 0-63 bytes in folders of 200, as the data of a long-played world.
        std::string data(64, 'x');
        for (int i = 0; i < kFiles; ++i) {
          const fs::path folder = dir / ("world/d" + std::to_string(i / 200));
          if (i % 200 == 0) fs::create_directories(folder);
          std::ofstream(folder / ("f" + std::to_string(i) + ".dat"), std::ios::binary)
              .write(data.data(), i % 64);
        }
        const long bound_kib =
            static_cast<long>(DeflatePipeBytes(platform::UsableCpus()) >> 10) + 16 * 1024;
        const Measured backup = Measure([&] {
          if (!zipDirs(dir.path(), {"world"}, dir / "b.zip").ok()) std::_Exit(3);
        });
        const Measured restore = Measure([&] {
          auto got = unzipTo(dir / "b.zip", dir / "out", {"world"});
          if (!got.ok() || got->written != kFiles) std::_Exit(4);
        });
        std::fprintf(stderr, "backup peak +%ld KiB, kept %ld; restore peak +%ld KiB, kept %ld\n",
                     backup.peak_kib, backup.kept_kib, restore.peak_kib, restore.kept_kib);
        constexpr long kKeptKib = 4 * 1024;
        const bool ok = backup.peak_kib <= bound_kib && restore.peak_kib <= bound_kib &&
                        backup.kept_kib <= kKeptKib && restore.kept_kib <= kKeptKib;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace th::inst
