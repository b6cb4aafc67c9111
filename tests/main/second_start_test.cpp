// One program per data folder: the real program started a second time on the folder of
// a running one says where that one is, opens its page when there is a display, and
// ends with code 1 without touching the folder; once the first is killed, a start runs.
#include "main/second_start.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "main/program_child.h"
#include "main/run.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::Eventually;
using testsupport::ScopedTempDir;

constexpr char kRefused[] = "Tarnhold 已经在运行：";

// Every path under `dir`, relative to it, sorted.
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::ranges::sort(out);
  return out;
}

TEST(SecondStart, IsRefusedWhileTheFirstRunsAndStartsAfterTheFirstWasKilled) {
  ScopedTempDir dir;
  // A browser opener that keeps the address it was given, for the first program.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path opened = dir.path() / "opened";
  ASSERT_TRUE(util::WriteFile(bin / "xdg-open",
                              "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.string() +
                                  ".tmp'\nmv '" + opened.string() + ".tmp' '" + opened.string() +
                                  "'\n",
                              0755));
  const char* path = std::getenv("PATH");
  const std::string display = "DISPLAY=:99";
  auto first = std::make_unique<Child>(
      dir, std::vector<std::string>{"-nogui", "-port", "0"},
      testprog::ChildOptions{
          .env = {display, "PATH=" + bin.string() + ":" + (path ? path : "/usr/bin")}});
  auto started = first->WaitForStart();
  ASSERT_TRUE(started) << first->stderr_text();
  // The record is written just after the start line.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "data" / "running.json"); }));

  Child second(dir, {"-port", "0"}, {.env = {display}});
  std::string line = second.WaitForLine(kRefused);
  ASSERT_FALSE(line.empty()) << second.stderr_text();
  EXPECT_EQ(second.Wait(), 1);
  const std::string& err = second.stderr_text();
  EXPECT_NE(line.find(AlreadyRunningText(dir.path().string(), first->pid(), started->port)),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(fmt::format("http://127.0.0.1:{}/", started->port)), std::string::npos);
  EXPECT_EQ(err.find("Tarnhold 已启动"), std::string::npos) << err;
  // The running program opens its own page, with the token only it holds.
  EXPECT_EQ(err.find(started->token), std::string::npos) << err;
  ASSERT_TRUE(Eventually([&] { return fs::exists(opened); })) << err << first->stderr_text();
  EXPECT_EQ(util::ReadFile(opened).value_or(""), StartURL(started->port, started->token));
  EXPECT_EQ(util::ReadFile(dir.path() / "data" / "running.json")->find(started->token),
            std::string::npos);

  // The first still serves.
  httplib::Client client("127.0.0.1", started->port);
  auto res = client.Get("/api/instances", {{"X-Token", started->token}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // kill -9 of the first: the kernel drops its lock, and the next start runs.
  first.reset();
  Child third(dir, {"-nogui", "-port", "0"});
  ASSERT_TRUE(third.WaitForStart()) << third.stderr_text();
  ASSERT_TRUE(Eventually([&] {
    auto text = util::ReadFile(dir.path() / "data" / "running.json");
    return text && text->find(fmt::format("\"pid\": {}", third.pid())) != std::string::npos;
  }));
}

TEST(SecondStart, DoesNotClaimAPageFromAProgramWithoutADisplay) {
  ScopedTempDir dir;
  Child first(dir, {"-nogui", "-port", "0"});  // no display in its environment
  ASSERT_TRUE(first.WaitForStart()) << first.stderr_text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir.path() / "data" / "running.json"); }));

  Child second(dir, {"-port", "0"}, {.env = {"DISPLAY=:99"}});
  ASSERT_FALSE(second.WaitForLine(kRefused).empty()) << second.stderr_text();
  EXPECT_EQ(second.Wait(), 1);
  const std::string& err = second.stderr_text();
  EXPECT_EQ(err.find("已请它在浏览器中打开界面"), std::string::npos) << err;
  EXPECT_NE(err.find("它运行在没有图形界面的环境里，没法替你打开界面"), std::string::npos) << err;
}

TEST(SecondStart, TouchesNothingOfTheFolder) {
  ScopedTempDir dir;
  testprog::CopyProgram(dir);
  // A program that holds the lock and has not written its record yet; a leftover of an
  // interrupted settings write that a start would sweep.
  fs::create_directories(dir.path() / "data");
  const fs::path lock = dir.path() / "data" / "running.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(util::WriteFile(dir.path() / "config.json.tmp-0123456789abcdef", "{"));
  const std::vector<std::string> before = Listing(dir.path());

  Child second(dir, {"-nogui"});
  std::string line = second.WaitForLine(kRefused);
  ASSERT_FALSE(line.empty()) << second.stderr_text();
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(line.find(AlreadyRunningText(dir.path().string(), 0, 0)), std::string::npos) << line;
  EXPECT_NE(line.find("（它的地址还没记下，可能正在启动）"), std::string::npos) << line;
  EXPECT_EQ(Listing(dir.path()), before);
  ::close(fd);
}

}  // namespace
}  // namespace th::main
