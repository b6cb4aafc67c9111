#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>

#include "platform/usable_cpus.h"
#include "support/two_cpus.h"
#include "zip/deflate_pipe.h"

namespace th::zip {
namespace {

size_t Threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Run on two CPUs of a larger machine, the pipe starts two workers (and its reader, which
// may already have ended with no files to read), not one per core of the machine.
TEST(DeflatePipeCpus, WorkersFollowTheCpusTheProcessMayUse) {
  if (platform::UsableCpus() < 2) GTEST_SKIP() << "fewer than two CPUs to run on";
  const cpu_set_t two = testsupport::TwoOfOurCpus();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (sched_setaffinity(0, sizeof two, &two) != 0) std::_Exit(100);
        const size_t before = Threads();
        DeflatePipe pipe("/", std::vector<PipeFile>{});
        const size_t started = Threads() - before;
        std::_Exit(started == 2 || started == 3 ? 0 : static_cast<int>(10 + started));
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace th::zip
