/*
 * Tests probeJava against fake java scripts. Each case writes a script that prints a banner and
 * exits with a chosen code, probes it under a time limit, and compares ok, major and version with
 * the expected ProbeResult, where a default ProbeResult stands for failure. A missing program must
 * fail. A hanging script must be stopped at the limit together with the child it started, which is
 * checked through the pid file the script writes.
 */
#include "java/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "java/fixture.h"
#include "support/scoped_temp_dir.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

using std::chrono_literals::operator""ms;

// Ended: no such process, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  // Signal 0 only checks whether the process exists, and ESRCH means it is gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The state letter follows the command name, which sits in parentheses. rfind finds the last
  // ')', so a name that itself holds ')' does not mislead the check.
  std::string stat = test::ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  // paren + 2 skips ") " to the state letter. An empty read gives npos, so the process counts as
  // still running.
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(ProbeJava, ReadsEachBanner) {
  testsupport::ScopedTempDir tmp;
  struct Case {
    const char* name;
    std::string banner;
    int exit_code;
    ProbeResult want;
  };
  // "fails" keeps a good banner but exits with 1, so a nonzero exit alone must make the probe
  // fail. "no-major" has a quoted version that yields no major.
  const Case cases[] = {
      {.name = "j8",
       .banner = test::kBanner8,
       .exit_code = 0,
       .want = {.version = "1.8.0_392", .major = 8, .ok = true}},
      {.name = "j17",
       .banner = test::kBanner17,
       .exit_code = 0,
       .want = {.version = "17.0.2", .major = 17, .ok = true}},
      {.name = "j21",
       .banner = test::kBanner21,
       .exit_code = 0,
       .want = {.version = "21", .major = 21, .ok = true}},
      {.name = "openj9",
       .banner = test::kBannerOpenJ9,
       .exit_code = 0,
       .want = {.version = "11.0.20.1", .major = 11, .ok = true}},
      {.name = "garbage", .banner = "Segmentation fault\n", .exit_code = 0, .want = {}},
      {.name = "no-major", .banner = "openjdk version \"abc\"\n", .exit_code = 0, .want = {}},
      {.name = "fails", .banner = test::kBanner17, .exit_code = 1, .want = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, so no script overwrites another.
    fs::path exe = tmp.path() / c.name / "java";
    test::WriteFakeJava(exe, c.banner, c.exit_code);
    ProbeResult got = probeJava(exe.string(), 5000ms);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.major, c.want.major);
    EXPECT_EQ(got.version, c.want.version);
  }
}

TEST(ProbeJava, FailsForAMissingProgram) {
  EXPECT_FALSE(probeJava("/nonexistent/th-java/bin/java", 1000ms).ok);
}

TEST(ProbeJava, KillsTheWholeGroupAtTheLimit) {
  testsupport::ScopedTempDir tmp;
  fs::path exe = tmp.path() / "java";
  fs::path pid_file = tmp.path() / "child.pid";
  test::WriteHangingJava(exe, pid_file);

  // The script never ends, so only the 1500 ms limit can end the probe, and the result must be not
  // ok.
  EXPECT_FALSE(probeJava(exe.string(), 1500ms).ok);

  // The script's own child was in the probe's group: it must be gone too.
  std::string text = test::ReadAll(pid_file);
  // The script writes this file before it hangs, so an empty file means it never got that far.
  ASSERT_FALSE(text.empty());
  pid_t child = std::stoi(text);
  bool gone = false;
  // Polls up to 300 times at 10 ms, which gives the killed child about 3 s to be reported ended.
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = Ended(child);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace th::java
