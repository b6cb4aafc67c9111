// How many CPUs this process may run on: the CPUs of its affinity mask (taskset, a
// cgroup's cpuset), lowered to its cgroup's CPU quota where one is set (cgroup v2's
// cpu.max, v1's cpu.cfs_quota_us over cpu.cfs_period_us). Threads and buffers sized from
// it match what the process gets, where the machine's core count would start workers that
// only wait for one another and hold memory meanwhile.
//
// Threads: any thread. The count is read anew on each call: a mask or quota may change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace th::platform {

// At least 1.
int UsableCpus();

// The CPUs a quota allows (at least 1, rounded up), or none when the text sets no quota.
// cgroup v2's cpu.max: "<quota> <period>" or "max <period>".
std::optional<int> CpusOfCpuMax(std::string_view text);
// cgroup v1's cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1 is none).
std::optional<int> CpusOfCfsQuota(std::string_view quota, std::string_view period);

// The cgroup of this process in each hierarchy, from /proc/self/cgroup's text: v2's
// ("0::/path") and v1's that holds the cpu controller ("4:cpu,cpuacct:/path").
struct CgroupPaths {
  std::optional<std::string> unified;
  std::optional<std::string> cpu;
};
CgroupPaths ParseProcCgroup(std::string_view text);

// The lowest CPU quota set on the cgroups of `paths` or any of their parents, with the
// cgroup file systems mounted below `root` ("/sys/fs/cgroup"); none without a quota.
std::optional<int> CgroupCpuQuota(const std::filesystem::path& root, const CgroupPaths& paths);

}  // namespace th::platform
