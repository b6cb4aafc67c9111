/*
 * Computes how many CPUs the process may use: the count in its affinity mask, lowered to the
 * tightest cgroup CPU quota found. UsableCpus reads /proc/self/cgroup, and ParseProcCgroup picks
 * out the v2 path and the v1 path of the cpu controller. CgroupCpuQuota then walks each path from
 * the process's cgroup up to its mount, reading either cpu.max or cpu.cfs_quota_us with
 * cpu.cfs_period_us at each level. Any unreadable or malformed file adds no quota, so the result
 * falls back to the affinity count and is never below 1.
 */
#include "platform/usable_cpus.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace th::platform {

namespace fs = std::filesystem;

namespace {

// The files read here are a line or a few; anything longer is not theirs.
constexpr size_t kMaxFile = 64 * 1024;
// Deeper cgroups than this are not walked further up.
constexpr int kMaxDepth = 64;

// After trimming, the whole text must be a number. "max" or "100000x" therefore give none, so
// cpu.max "max 100000" sets no quota.
std::optional<int64_t> Number(std::string_view s) {
  s = util::TrimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Rounds up: a quota of 150000 over a period of 100000 gives 1 + 1 = 2, and 50000 over 100000
// gives 0 + 1 = 1. A value of zero or below, such as v1's -1, means no quota. The result is capped
// at 2^20 so that it fits an int.
std::optional<int> CpusOf(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  const int64_t cpus = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return static_cast<int>(std::clamp<int64_t>(cpus, 1, 1 << 20));
}

// sched_getaffinity fails with EINVAL when the mask is smaller than the kernel's, so the mask
// doubles from CPU_SETSIZE up to 65536 CPUs. An allocation failure, any other error or running out
// of sizes yields 1.
int AffinityCpus() {
  // Masks past the default set's 1024 CPUs are sized to fit.
  for (int n = CPU_SETSIZE; n <= (1 << 16); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) return 1;
    const size_t bytes = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    if (errno != EINVAL) break;
  }
  return 1;
}

// Files larger than kMaxFile, and files that cannot be read, are treated as absent.
std::optional<std::string> Read(const fs::path& p) {
  auto text = util::ReadFile(p, kMaxFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The lowest quota of `rel`'s cgroup and its parents up to the mount, read by `quota_of`.
template <typename QuotaOf>
std::optional<int> LowestUp(const fs::path& mount, const std::string& rel,
                            const QuotaOf& quota_of) {
  // A rel of "/a/b" becomes "a/b", and the walk visits mount/a/b, then mount/a, then the mount
  // itself, where parent_path gives an empty path. A path that still begins with ".." after
  // normalisation stops the walk before anything outside the mount is read. kMaxDepth bounds the
  // number of levels visited.
  fs::path sub = fs::path(rel).relative_path().lexically_normal();
  std::optional<int> lowest;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (!sub.empty() && *sub.begin() == "..") break;  // would leave the mount
    const bool top = sub.empty() || sub == ".";
    if (auto q = quota_of(top ? mount : mount / sub); q && (!lowest || *q < *lowest)) lowest = q;
    if (top) break;
    sub = sub.parent_path();
  }
  return lowest;
}

}  // namespace

std::optional<int> CpusOfCpuMax(std::string_view text) {
  const auto fields = util::Split(util::TrimSpace(text), " ");
  if (fields.size() != 2) return std::nullopt;
  return CpusOf(Number(fields[0]), Number(fields[1]));
}

std::optional<int> CpusOfCfsQuota(std::string_view quota, std::string_view period) {
  return CpusOf(Number(quota), Number(period));
}

// "0::/user.slice" sets unified, and "4:cpu,cpuacct:/x" sets cpu. Everything after the second
// colon is the path, colons included. Paths that do not start with '/' are skipped, and a later
// matching line replaces an earlier one.
CgroupPaths ParseProcCgroup(std::string_view text) {
  CgroupPaths paths;
  for (const std::string& line : util::Split(text, "\n")) {
    // "<id>:<controllers>:<path>"; the path may itself hold colons.
    const size_t first = line.find(':');
    if (first == std::string::npos) continue;
    const size_t second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string_view id = std::string_view(line).substr(0, first);
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    // The v2 entry is the one with id 0 and an empty controller list.
    if (id == "0" && controllers.empty()) {
      paths.unified = std::move(path);
      continue;
    }
    for (const std::string& c : util::Split(controllers, ",")) {
      if (c == "cpu") paths.cpu = path;
    }
  }
  return paths;
}

// Both hierarchies may contribute, and the lowest quota wins. v2 is looked for at the root and
// then at root/unified, recognised by cgroup.controllers. v1 is looked for at cpu,cpuacct and then
// at cpu. Within each hierarchy only the first mount that holds the file is walked.
std::optional<int> CgroupCpuQuota(const fs::path& root, const CgroupPaths& paths) {
  std::optional<int> lowest;
  const auto take = [&lowest](std::optional<int> q) {
    if (q && (!lowest || *q < *lowest)) lowest = q;
  };
  std::error_code ec;
  if (paths.unified) {
    // Mounted at the root alone, or beside the v1 hierarchies as "unified".
    for (const fs::path& mount : {root, root / "unified"}) {
      if (!fs::exists(mount / "cgroup.controllers", ec)) continue;
      take(LowestUp(mount, *paths.unified, [](const fs::path& dir) -> std::optional<int> {
        auto text = Read(dir / "cpu.max");
        return text ? CpusOfCpuMax(*text) : std::nullopt;
      }));
      break;
    }
  }
  if (paths.cpu) {
    for (const fs::path& mount : {root / "cpu,cpuacct", root / "cpu"}) {
      if (!fs::exists(mount / "cpu.cfs_quota_us", ec)) continue;
      take(LowestUp(mount, *paths.cpu, [](const fs::path& dir) -> std::optional<int> {
        auto quota = Read(dir / "cpu.cfs_quota_us");
        auto period = Read(dir / "cpu.cfs_period_us");
        return quota && period ? CpusOfCfsQuota(*quota, *period) : std::nullopt;
      }));
      break;
    }
  }
  return lowest;
}

// Example: with 8 CPUs in the affinity mask and cpu.max "200000 100000", the result is min(8, 2) =
// 2.
int UsableCpus() {
  int cpus = AffinityCpus();
  if (auto text = Read("/proc/self/cgroup")) {
    if (auto quota = CgroupCpuQuota("/sys/fs/cgroup", ParseProcCgroup(*text))) {
      cpus = std::min(cpus, *quota);
    }
  }
  return std::max(cpus, 1);
}

}  // namespace th::platform
