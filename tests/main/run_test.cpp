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

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "main/held_port.h"
#include "support/scoped_temp_dir.h"

extern char** environ;

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedTempDir;

// The program under test, copied into `dir`.
std::string CopyProgram(const ScopedTempDir& dir) {
  const char* build = std::getenv("TH_TEST_BINARY_DIR");
  EXPECT_NE(build, nullptr) << "TH_TEST_BINARY_DIR is not set";
  fs::path exe = dir.path() / "tarnhold";
  fs::copy_file(fs::path(build != nullptr ? build : ".") / "tarnhold", exe);
  return exe.string();
}

// The program running in its own folder with standard error piped to the test.
class Child {
 public:
  Child(const ScopedTempDir& dir, const std::vector<std::string>& args) {
    std::string exe = CopyProgram(dir);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    err_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("XDG_CONFIG_HOME=")) {
        continue;
      }
      env.emplace_back(v);
    }
    env.push_back("XDG_CONFIG_HOME=" + (dir.path() / "xdg").string());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argp.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until a line contains `needle` (or the stream ends or 20 s
  // pass without it); returns that line, or "" when it never came.
  std::string WaitForLine(std::string_view needle) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string_view line(buf_.data(), nl);
        bool found = line.find(needle) != std::string_view::npos;
        std::string copy = found ? std::string(line) : std::string();
        all_.append(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        if (found) return copy;
      }
      if (!ReadSome(deadline)) return "";
    }
  }

  // Waits for the exit and returns the exit code (-1 when killed by a signal); the
  // rest of standard error is collected into stderr_text().
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadSome(deadline)) {
    }
    all_ += buf_;
    buf_.clear();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends `sig` once the program catches SIGINT and SIGTERM (it installs its handlers
  // just after the start line; before that the default action would end it).
  void Signal(int sig) {
    const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
    for (int i = 0; i < 2000; ++i) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      uint64_t caught = 0;
      while (std::getline(status, line)) {
        if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
      }
      if ((caught & want) == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, sig);
  }
  const std::string& stderr_text() const { return all_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = err_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string buf_;
  std::string all_;
};

bool IsLowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Run, NoguiOnATakenPortLogsTheURLMakesTheFoldersAndEndsOnInterrupt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ScopedTempDir dir;
    HeldPort held;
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
      {{"-mcp", "-nogui", "-port", "1"}, 1, "Tarnhold MCP："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ScopedTempDir dir;
    Child child(dir, c.args);
    EXPECT_EQ(child.Wait(), c.exit_code);
    EXPECT_NE(child.stderr_text().find(c.in_stderr), std::string::npos) << child.stderr_text();
    // No data-root folder is made in any of these modes.
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      entries.push_back(e.path().filename().string());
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
