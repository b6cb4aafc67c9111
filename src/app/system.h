// Small system queries the settings page and the launch checks show, and the colour
// parser of the window settings. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::app {

// Bytes free to the current user on the volume holding `path`, or the system error.
Result<uint64_t> DiskFree(const std::string& path);

// Physical memory in MiB; 8192 when the query fails.
uint64_t TotalRAMMB();
// Available physical memory in MiB; 0 when the query fails.
uint64_t AvailRAMMB();

// "%s（%d.%d.%d）": the system's name with major, minor and build numbers. On Linux
// this is the kernel: "Linux（6.1.0）". See FormatOSVersion for the naming rule.
std::string OSVersion();
// The naming rule: for `system` "Windows", "Windows 11" for major 10 from build 22000,
// "Windows 10" for other major 10, "Windows" otherwise; any other system keeps its
// own name.
std::string FormatOSVersion(std::string_view system, int major, int minor, int build);

// "#" and exactly six hexadecimal digits (either case) → the text in lower case;
// anything else → nullopt.
std::optional<std::string> ParseHexColor(std::string_view text);

}  // namespace th::app
