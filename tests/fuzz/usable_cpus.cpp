// The readers of the cgroup files that bound the CPUs a process may use (/proc/self/cgroup,
// cpu.max, cpu.cfs_quota_us and cpu.cfs_period_us).
//
// Invariants: a quota read is at least one CPU; a cgroup path read begins with "/".
#include "platform/usable_cpus.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::platform;
  FuzzedDataProvider in(data, size);
  const std::string quota = in.ConsumeRandomLengthString(64);
  const std::string period = in.ConsumeRandomLengthString(64);
  const std::string cgroup = in.ConsumeRemainingBytesAsString();

  if (auto cpus = CpusOfCpuMax(quota + " " + period)) FUZZ_CHECK(*cpus >= 1, "cpu.max quota");
  if (auto cpus = CpusOfCpuMax(cgroup)) FUZZ_CHECK(*cpus >= 1, "cpu.max quota");
  if (auto cpus = CpusOfCfsQuota(quota, period)) FUZZ_CHECK(*cpus >= 1, "cfs quota");
  const CgroupPaths paths = ParseProcCgroup(cgroup);
  if (paths.unified) FUZZ_CHECK(paths.unified->starts_with("/"), "unified path");
  if (paths.cpu) FUZZ_CHECK(paths.cpu->starts_with("/"), "cpu path");
  return 0;
}
