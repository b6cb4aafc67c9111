// Asking one Java program for its version: run it with "-version" and read the
// version text from what it prints.
//
// Each probe is a child process in a process group of its own; when the limit
// passes, the whole group is killed, so a program that hangs (or leaves children
// behind) never outlives its probe. Any thread may probe; probes share nothing.
#pragma once

#include <chrono>
#include <string>

namespace th::java {

// How long one probe may run before it is killed.
inline constexpr std::chrono::milliseconds kProbeLimit{std::chrono::seconds(5)};

struct ProbeResult {
  std::string version;  // the text between the quotes, such as "17.0.2" or "1.8.0_401"
  int major = 0;
  bool ok = false;
};

// Runs `path -version` (standard output and error read together) within `limit`,
// counted from the program's start. A
// failure to start, a non-zero exit status, the limit passing, a banner without a
// version text or a version without a major above 0 is a failed probe.
ProbeResult probeJava(const std::string& path, std::chrono::milliseconds limit = kProbeLimit);

}  // namespace th::java
