/*
 * Answers questions about the running program and the machine from /proc, the environment and
 * system calls; no function keeps state or depends on another's call order. ExecutablePath
 * resolves its own /proc link through ExecutableOf, QueryMemory hands the text of /proc/meminfo to
 * ParseMeminfo, and QueryOSRelease hands uname's fields to ParseRelease, so each parser can also
 * be fed text directly. Failures come back as Result errors that carry the system's reason.
 */
#include "platform/system_info.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "util/files.h"
#include "util/text.h"

namespace th::platform {

// readlink writes no terminator and does not report the full length, so a result that fills the
// buffer may be cut off. Only a shorter result is trusted; otherwise the buffer doubles through
// 4096, 8192, 16384 and 32768 to 65536, and a link that still fills it is an error.
Result<std::string> ExecutableOf(const std::string& link) {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Error(util::ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      std::string exe(buf.data(), static_cast<size_t>(n));
      // The kernel marks a program whose file was replaced or removed since it started.
      constexpr std::string_view kDeleted = " (deleted)";
      if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
      return exe;
    }
    // A path is at most PATH_MAX long; the buffer grows that far and no further.
    if (buf.size() >= 65536) return Error("路径太长");
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> ExecutablePath() {
  auto exe = ExecutableOf("/proc/self/exe");
  if (!exe) return Error("找不到程序自己的路径: " + exe.error().message());
  return exe;
}

// An empty TMPDIR counts as unset.
std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

// Each line reads "Key:   value kB". from_chars stops at the space before "kB", so "MemTotal:
// 16384 kB" gives 16384 × 1024 = 16777216 bytes. Lines without a colon or a leading number are
// skipped, a later duplicate key overwrites an earlier one, and a missing MemAvailable leaves
// available at 0.
Result<MemoryInfo> ParseMeminfo(std::string_view text) {
  MemoryInfo info;
  bool have_total = false;
  for (const std::string& line : util::Split(text, "\n")) {
    std::string_view l = line;
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = l.substr(0, colon);
    std::string_view rest = util::TrimSpace(l.substr(colon + 1));
    uint64_t kb = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), kb);
    if (ec != std::errc()) continue;
    if (key == "MemTotal") {
      info.total = kb * 1024;
      have_total = true;
    } else if (key == "MemAvailable") {
      info.available = kb * 1024;
    }
  }
  if (!have_total) return Error("/proc/meminfo 里没有 MemTotal");
  return info;
}

Result<MemoryInfo> QueryMemory() {
  auto text = util::ReadFile("/proc/meminfo");
  if (!text) return text.error();
  return ParseMeminfo(*text);
}

// f_bavail counts blocks that unprivileged users may use, in units of f_frsize; 1000 blocks of
// 4096 bytes give 4096000.
Result<uint64_t> DiskFreeBytes(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) {
    return Error("statvfs " + path + ": " + util::ErrnoText(errno));
  }
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// Reads up to three dot-separated numbers and stops at the first character that is neither a digit
// nor a dot. For "6.1.0-18-amd64" the '-' after 0 ends the scan, giving 6, 1, 0; "5.15" gives 5,
// 15, 0. A failed from_chars leaves that part at 0.
OSRelease ParseRelease(std::string_view system, std::string_view release) {
  OSRelease out{.system = std::string(system)};
  int* parts[] = {&out.major, &out.minor, &out.build};
  const char* p = release.data();
  const char* end = release.data() + release.size();
  for (int* part : parts) {
    auto [next, ec] = std::from_chars(p, end, *part);
    if (ec != std::errc()) break;
    p = next;
    if (p == end || *p != '.') break;
    ++p;
  }
  return out;
}

Result<OSRelease> QueryOSRelease() {
  struct utsname u;
  if (::uname(&u) != 0) return Error("uname: " + util::ErrnoText(errno));
  return ParseRelease(u.sysname, u.release);
}

}  // namespace th::platform
