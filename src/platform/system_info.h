// Facts about the running program and the machine: the executable's path, the
// temporary folder, memory, free disk space and the system's version.
// Every function is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {

// The absolute path of the running executable (/proc/self/exe), also after its file was
// replaced or removed (a reinstall under the running program): the path it was started
// from, without the kernel's " (deleted)" mark.
Result<std::string> ExecutablePath();
// The program a process link names (/proc/<pid>/exe, /proc/self/exe), without the
// kernel's " (deleted)" mark; an error when the link cannot be read.
Result<std::string> ExecutableOf(const std::string& link);

// The user's temporary folder: $TMPDIR when set, else "/tmp".
std::string TempDir();

// Physical memory in bytes.
struct MemoryInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};
// Reads /proc/meminfo (MemTotal, MemAvailable).
Result<MemoryInfo> QueryMemory();
// Parses the text of /proc/meminfo; fails when MemTotal is missing.
Result<MemoryInfo> ParseMeminfo(std::string_view text);

// Bytes free to an unprivileged user on the volume holding `path` (statvfs), or the
// system error.
Result<uint64_t> DiskFreeBytes(const std::string& path);

// The system's name and version numbers. On Linux: the kernel ("Linux", and the first
// three numbers of the release, "6.1.0-18-amd64" → 6, 1, 0).
struct OSRelease {
  std::string system;
  int major = 0;
  int minor = 0;
  int build = 0;
};
Result<OSRelease> QueryOSRelease();
// Reads "6.1.0-18-amd64" style release text; missing numbers are 0.
OSRelease ParseRelease(std::string_view system, std::string_view release);

}  // namespace th::platform
