/*
 * Tests the Linux system queries against this machine or against fixed text. The queries cover an
 * executable resolved from a process's exe link, /proc/meminfo parsing and live memory, the split
 * of a kernel release string into three numbers, this test binary's own path, free disk space, and
 * the temporary folder chosen from TMPDIR.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "support/scoped_temp_dir.h"

namespace th::platform {
namespace {

TEST(SystemInfo, ExecutableOfAProgramWhoseFileWasReplacedIsThePathItStartedFrom) {
  // A program reinstalled under a running copy: the copy's link reads "… (deleted)".
  testsupport::ScopedTempDir dir;
  const std::filesystem::path program = dir.path() / "tarnhold";
  // A copy of sleep keeps a process alive for 60 seconds while its exe link is read.
  std::filesystem::copy_file("/bin/sleep", program);
  pid_t pid = -1;
  std::string path = program.string();
  char arg[] = "60";
  char* argv[] = {path.data(), arg, nullptr};
  char* envp[] = {nullptr};
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, envp), 0);
  // Removing the file and copying it back gives the running process a deleted executable, so its
  // link reads the path plus " (deleted)" while a file exists at that path again. ExecutableOf
  // must return the bare path.
  std::filesystem::remove(program);
  std::filesystem::copy_file("/bin/sleep", program);
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::error_code ec;
  const std::string raw = std::filesystem::read_symlink(link, ec).string();
  auto exe = ExecutableOf(link);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(raw, path + " (deleted)");
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, path);
  EXPECT_FALSE(ExecutableOf((dir.path() / "no-link").string()));
}

TEST(SystemInfo, ParseMeminfoReadsTotalAndAvailable) {
  auto m =
      ParseMeminfo("MemTotal:       16303412 kB\nMemFree:  100 kB\nMemAvailable:    8151706 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total, uint64_t{16303412} * 1024);
  EXPECT_EQ(m->available, uint64_t{8151706} * 1024);
  // 16303412 kB times 1024 is 16694693888 bytes. Shifted right by 20, that is 15921 MiB with the
  // fraction dropped.
  EXPECT_EQ(m->total >> 20, 15921u);
}

TEST(SystemInfo, ParseMeminfoWithoutTotalFails) {
  EXPECT_FALSE(ParseMeminfo("MemAvailable: 5 kB\n"));
  EXPECT_FALSE(ParseMeminfo(""));
}

TEST(SystemInfo, QueryMemoryOnThisMachine) {
  auto m = QueryMemory();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_GT(m->total, 0u);
  EXPECT_LE(m->available, m->total);
}

TEST(SystemInfo, ParseReleaseTakesTheFirstThreeNumbers) {
  struct Case {
    std::string release;
    int major, minor, build;
  };
  // Numbers are taken in order from the start of the string and any that are missing count as 0.
  // So "6.8" gives build 0, the fourth number in the WSL string is dropped, and text with no
  // digits gives 0.0.0.
  for (const Case& c :
       {Case{.release = "6.1.0-18-amd64", .major = 6, .minor = 1, .build = 0},
        Case{
            .release = "5.15.133.1-microsoft-standard-WSL2", .major = 5, .minor = 15, .build = 133},
        Case{.release = "6.8", .major = 6, .minor = 8, .build = 0},
        Case{.release = "weird", .major = 0, .minor = 0, .build = 0}}) {
    SCOPED_TRACE(c.release);
    OSRelease r = ParseRelease("Linux", c.release);
    EXPECT_EQ(r.system, "Linux");
    EXPECT_EQ(r.major, c.major);
    EXPECT_EQ(r.minor, c.minor);
    EXPECT_EQ(r.build, c.build);
  }
}

TEST(SystemInfo, ExecutablePathIsThisTestBinary) {
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "platform_test");
}

TEST(SystemInfo, DiskFreeOfAFolderAndOfAMissingPath) {
  testsupport::ScopedTempDir dir;
  auto free = DiskFreeBytes(dir.str());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  auto missing = DiskFreeBytes((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
}

TEST(SystemInfo, TempDirFollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(TempDir(), "/var/tmp/x");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TempDir(), "/tmp");
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace th::platform
