/*
 * Tests UsableCpus, the count of CPUs this process may run on, and its cgroup parts. These parts
 * turn cpu.max text and v1 quota and period texts into whole CPUs, pick the unified and cpu
 * controller paths out of /proc cgroup lines, and look up the quota along a cgroup path and its
 * parents. Cgroup trees are built as plain files under a temporary folder.
 */
#include "platform/usable_cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/scoped_temp_dir.h"
#include "support/two_cpus.h"
#include "support/two_cpus.h"

namespace th::platform {
namespace {

namespace fs = std::filesystem;

TEST(UsableCpus, AtLeastOneAndAtMostTheMachines) {
  const int n = UsableCpus();
  EXPECT_GE(n, 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_LE(n, CPU_COUNT(&set));
}

// A child run on two of this process's CPUs counts two, whatever the machine has.
TEST(UsableCpus, AChildUnderTwoCpusSeesTwo) {
  if (UsableCpus() < 2) GTEST_SKIP() << "fewer than two CPUs to run on";
  const cpu_set_t two = testsupport::TwoOfOurCpus();
  // The threadsafe style runs the child by re-executing the test binary, so the child starts with
  // a single thread. Its exit code carries the count, and 100 marks a failed affinity call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (sched_setaffinity(0, sizeof two, &two) != 0) std::_Exit(100);
        std::_Exit(UsableCpus());
      },
      testing::ExitedWithCode(2), "");
}

TEST(UsableCpus, QuotaTexts) {
  struct Case {
    std::string text;
    std::optional<int> cpus;
  };
  // The quota is divided by the period and rounded up, so 150000/100000 gives 2 and 50000/100000
  // gives 1. "max", a zero or negative quota, a missing period and unparsable text all give no
  // limit.
  for (const Case& c :
       {Case{"max 100000\n", std::nullopt}, Case{"200000 100000\n", 2}, Case{"150000 100000", 2},
        Case{"50000 100000", 1}, Case{"400000 100000", 4}, Case{"0 100000", std::nullopt},
        Case{"100000", std::nullopt}, Case{"-1 100000", std::nullopt},
        Case{"abc def", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(CpusOfCpuMax(c.text), c.cpus) << c.text;
  }
  EXPECT_EQ(CpusOfCfsQuota("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(CpusOfCfsQuota("300000\n", "100000\n"), 3);
  EXPECT_EQ(CpusOfCfsQuota("25000", "100000"), 1);
  EXPECT_EQ(CpusOfCfsQuota("x", "100000"), std::nullopt);
}

TEST(UsableCpus, ProcCgroupPaths) {
  // A line with hierarchy 0 and no controllers gives the unified path, and a line listing cpu
  // among its controllers gives the cpu path, kept whole even though it contains a colon.
  // Malformed lines, relative paths and other controllers are skipped.
  CgroupPaths p = ParseProcCgroup(
      "12:memory:/a\n4:cpu,cpuacct:/user.slice/x:y\n0::/user.slice/session-1.scope\n");
  EXPECT_EQ(p.unified, "/user.slice/session-1.scope");
  EXPECT_EQ(p.cpu, "/user.slice/x:y");
  p = ParseProcCgroup("1:cpu:/\n");
  EXPECT_EQ(p.cpu, "/");
  EXPECT_EQ(p.unified, std::nullopt);
  p = ParseProcCgroup("garbage\n0::relative\n2:cpuset:/z\n");
  EXPECT_EQ(p.unified, std::nullopt);
  EXPECT_EQ(p.cpu, std::nullopt);
}

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The lowest quota on the way up counts, in either hierarchy.
TEST(UsableCpus, QuotaOfTheCgroupOrAParent) {
  testsupport::ScopedTempDir dir;
  const fs::path root = dir.path();
  Put(root / "cgroup.controllers", "cpu memory\n");
  Put(root / "cpu.max", "max 100000\n");
  Put(root / "app.slice" / "cpu.max", "300000 100000\n");
  Put(root / "app.slice" / "svc" / "cpu.max", "max 100000\n");
  // svc and the root both say max and app.slice allows 3, so the parent's limit applies to svc.
  EXPECT_EQ(CgroupCpuQuota(root, {.unified = "/app.slice/svc"}), 3);
  EXPECT_EQ(CgroupCpuQuota(root, {.unified = "/"}), std::nullopt);
  // A path that would leave the mount reads nothing.
  EXPECT_EQ(CgroupCpuQuota(root, {.unified = "/../../etc"}), std::nullopt);

  const fs::path v1 = root / "v1";
  Put(v1 / "cpu,cpuacct" / "cpu.cfs_quota_us", "-1\n");
  Put(v1 / "cpu,cpuacct" / "cpu.cfs_period_us", "100000\n");
  Put(v1 / "cpu,cpuacct" / "docker" / "cpu.cfs_quota_us", "150000\n");
  Put(v1 / "cpu,cpuacct" / "docker" / "cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(CgroupCpuQuota(v1, {.cpu = "/docker"}), 2);
  EXPECT_EQ(CgroupCpuQuota(v1, {.cpu = "/"}), std::nullopt);
}

}  // namespace
}  // namespace th::platform
