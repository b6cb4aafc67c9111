// Helpers of the tests that run the fake game server: the settings of such an instance
// and questions about its console.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "fixtures/fakeserver.h"
#include "inst/instance.h"
#include "inst/settings.h"
#include "procutil/console.h"

namespace th::inst::testing {

// An instance that runs "server.jar" (the fake server) with the test's Java and little
// memory.
inline Settings FakeServerSettings(std::string name, std::string core = "paper") {
  Settings s;
  s.Name = std::move(name);
  s.Core = std::move(core);
  s.MC = "1.20.1";
  s.JavaPath = th::testing::FakeServerJava();
  s.XmxMB = 256;
  s.XmsMB = 64;
  s.LaunchTarget = "jar:server.jar";
  return s;
}

// How many console lines are exactly `line`.
inline int CountLines(const Instance& in, std::string_view line) {
  auto lines = in.Console->Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// Whether a console line contains `part`.
inline bool HasLineWith(const Instance& in, std::string_view part) {
  auto lines = in.Console->Lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

}  // namespace th::inst::testing
