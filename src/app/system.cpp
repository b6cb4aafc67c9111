/*
 * Thin wrappers over the platform queries: free disk space passed through unchanged, memory
 * converted from bytes to MiB with a fixed fallback for each call, an OS label built from release
 * numbers, and a strict "#rrggbb" colour check.
 */
#include "app/system.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/system_info.h"

namespace th::app {

Result<uint64_t> DiskFree(const std::string& path) { return platform::DiskFreeBytes(path); }

uint64_t TotalRAMMB() {
  auto mem = platform::QueryMemory();
  // Shifting right by 20 divides by 1,048,576, so 17,179,869,184 bytes gives 16384 MiB.
  return mem ? mem->total >> 20 : 8192;
}

uint64_t AvailRAMMB() {
  auto mem = platform::QueryMemory();
  return mem ? mem->available >> 20 : 0;
}

std::string FormatOSVersion(std::string_view system, int major, int minor, int build) {
  std::string name(system);
  if (system == "Windows") {
    // Build 22000 is the dividing line: 10.0.22631 gives "Windows 11" and 10.0.19045 gives
    // "Windows 10".
    if (major == 10) name = build >= 22000 ? "Windows 11" : "Windows 10";
  }
  return fmt::format("{}（{}.{}.{}）", name, major, minor, build);
}

std::string OSVersion() {
  auto rel = platform::QueryOSRelease();
  // A failed query still yields a label, "Linux（0.0.0）".
  if (!rel) return FormatOSVersion("Linux", 0, 0, 0);
  return FormatOSVersion(rel->system, rel->major, rel->minor, rel->build);
}

std::optional<std::string> ParseHexColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  std::string out = "#";
  for (char c : text.substr(1)) {
    // The cast keeps a negative char out of isxdigit and tolower.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace th::app
