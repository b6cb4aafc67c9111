// End-to-end tests of the run: the real program, copied into a temporary folder so
// that its data root is that folder, started as a child process.
#include "main/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main/program_child.h"
#include "support/held_socket.h"
#include "support/scoped_temp_dir.h"

extern char** environ;

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::ScopedTempDir;

bool IsLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Run, NoguiOnATakenPortLogsTheURLMakesTheFoldersAndEndsOnInterrupt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ScopedTempDir dir;
    testsupport::HeldSocket held(/*udp=*/false);
    ASSERT_TRUE(held.ok());
    Child child(dir, {"-nogui", "-port", std::to_string(held.port())});
    std::string line = child.WaitForLine("Tarnhold 已启动: ");
    ASSERT_FALSE(line.empty()) << child.stderr_text();
    // "YYYY/MM/DD HH:MM:SS Tarnhold 已启动: http://127.0.0.1:<port>/?token=<32 hex>"
    const std::string prefix = "Tarnhold 已启动: http://127.0.0.1:";
    ASSERT_EQ(line.find(prefix), 20u) << line;
    std::string rest = line.substr(20 + prefix.size());
    size_t slash = rest.find("/?token=");
    ASSERT_NE(slash, std::string::npos) << line;
    int port = std::stoi(rest.substr(0, slash));
    std::string token = rest.substr(slash + 8);
    EXPECT_TRUE(IsLowerHex(token, 32)) << line;
    EXPECT_NE(port, held.port());
    for (const char* name : {"runtimes", "cache", "servers", "backups"}) {
      EXPECT_TRUE(fs::is_directory(dir.path() / name)) << name;
    }
    // The listener serves the API with this run's token, and refuses a request without it.
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/api/instances", {{"X-Token", token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true,\"data\":[]}\n");
    auto refused = client.Get("/api/instances");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    child.Signal(sig);
    EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
    // The token appears on that one log line only.
    EXPECT_EQ(child.stderr_text().find(token), child.stderr_text().rfind(token));
  }
}

TEST(Run, CommandLineOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string in_stderr;
  };
  const Case cases[] = {
      {{"-port", "x"}, 2, "invalid value \"x\" for flag -port: parse error\nUsage of tarnhold:"},
      {{"-h"}, 0, "Usage of tarnhold:\n  -mcp\n"},
      {{"-mcp", "-nogui", "-port", "1"}, 0, "Tarnhold MCP：把 stdio 转给 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScopedTempDir dir;
    Child child(dir, c.args);
    EXPECT_EQ(child.Wait(), c.exit_code);
    EXPECT_NE(child.stderr_text().find(c.in_stderr), std::string::npos) << child.stderr_text();
    // No data-root folder is made in any of these modes: the folder holds the program
    // and the parts copied beside it, nothing else.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      if (std::ranges::find(testprog::kProgramParts, name) == std::end(testprog::kProgramParts)) {
        entries.push_back(name);
      }
    }
    EXPECT_EQ(entries, std::vector<std::string>{"tarnhold"});
  }
}

TEST(Run, DataRootFailureIsFatalWithExitCodeOne) {
  ScopedTempDir dir;
  {
    std::FILE* f = std::fopen((dir.path() / "cache").c_str(), "w");
    std::fclose(f);
  }
  Child child(dir, {"-nogui"});
  EXPECT_EQ(child.Wait(), 1);
  const std::string& err = child.stderr_text();
  EXPECT_NE(err.find("初始化数据文件夹失败: "), std::string::npos) << err;
  EXPECT_NE(err.find("Tarnhold 启动失败：初始化数据文件夹失败: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Tarnhold 已启动"), std::string::npos) << err;
}

TEST(Run, StartURLAndProcessValues) {
  EXPECT_EQ(StartURL(27333, "00ff"), "http://127.0.0.1:27333/?token=00ff");
  EXPECT_TRUE(IsLowerHex(APIToken(), 32));
  EXPECT_TRUE(IsLowerHex(BootID(), 16));
  EXPECT_EQ(APIToken(), APIToken());
  RequestQuit();  // nothing installed yet: a no-op
}

}  // namespace
}  // namespace th::main
