// The test process's own memory, for tests that bound what a load may hold.
#pragma once

#include <fstream>
#include <string>

namespace th::testsupport {

// The test process's resident anonymous memory in KiB (-1 when it cannot be read).
inline long RssAnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("RssAnon:")) return std::stol(line.substr(8));
  }
  return -1;
}

}  // namespace th::testsupport
