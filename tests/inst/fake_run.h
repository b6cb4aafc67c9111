// Helpers of the tests that run the fake game server: the settings and folder of such an
// instance and questions about its console.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures/fakeserver.h"
#include "inst/instance.h"
#include "inst/settings.h"
#include "procutil/console.h"
#include "util/files.h"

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

// Makes `dir` a folder the fake server runs in, holding world/session.lock while it runs
// (on port 0, which the start does not check), with `level` in world/level.dat.
inline void FakeServerFolder(const std::filesystem::path& dir, std::string_view level) {
  std::filesystem::create_directories(dir / "world");
  std::filesystem::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
  ASSERT_TRUE(util::WriteFile(dir / "server.properties", "server-port=0\n").ok());
  ASSERT_TRUE(util::WriteFile(dir / "fakeserver.properties", "worldLock=true\n").ok());
  ASSERT_TRUE(util::WriteFile(dir / "world/level.dat", level).ok());
}

}  // namespace th::inst::testing
