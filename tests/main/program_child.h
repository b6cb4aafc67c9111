// The real program as a child process in tests: copied into a temporary folder so that
// its data root is that folder, started with standard error piped to the test, and
// killed at the end of the test if it is still running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/binary_dir.h"
#include "support/scoped_temp_dir.h"

extern char** environ;

namespace th::main::testprog {

namespace fs = std::filesystem;
using testsupport::ScopedTempDir;

// What the program starts or opens from its own folder, when the build made them: the
// job's guardian and the desktop window module.
inline constexpr const char* kProgramParts[] = {"tarnhold-guardian", "tarnhold-window.so"};

// The program under test, copied into `dir` with its parts (all but those named in
// `leave_out`); a second child in the same folder runs the copy already there.
inline std::string CopyProgram(const ScopedTempDir& dir,
                               const std::vector<std::string>& leave_out = {}) {
  const fs::path from = th::testing::TestBinaryDir();
  fs::path exe = dir.path() / "tarnhold";
  const auto keep = fs::copy_options::skip_existing;
  fs::copy_file(from / "tarnhold", exe, keep);
  for (const char* part : kProgramParts) {
    if (std::find(leave_out.begin(), leave_out.end(), part) != leave_out.end()) continue;
    if (fs::exists(from / part)) fs::copy_file(from / part, dir.path() / part, keep);
  }
  return exe.string();
}

// What a test may change about the child: more environment ("NAME=value", in place of
// the test's own of that name; the display is left out), parts of the program left out of its
// folder, an input that stays open (else /dev/null; see Send), and an output piped to the test
// (else the test's own; see ReadOutputLine).
struct ChildOptions {
  std::vector<std::string> env;
  std::vector<std::string> leave_out;
  bool open_input = false;
  bool piped_output = false;
  // SIGINT inherited as ignored, as a script's background job gets it; else as default.
  bool interrupt_ignored = false;
};

// The program running in its own folder with standard error piped to the test.
class Child {
 public:
  Child(const ScopedTempDir& dir, const std::vector<std::string>& args,
        const ChildOptions& more = {}) {
    std::string exe = CopyProgram(dir, more.leave_out);
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    err_ = fds[0];
    int in[2] = {-1, -1};
    if (more.open_input) {
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    }
    in_ = in[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (more.open_input) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    int out[2] = {-1, -1};
    if (more.piped_output) {
      EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    out_ = out[0];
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
    // An entry the test gives replaces the test's own of that name (the first one found
    // is the one a program reads).
    for (const std::string& e : more.env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.starts_with(name); });
      env.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    // An ignored signal stays ignored across exec, so the child inherits it from this
    // process for the moment of the spawn; a caught or default one starts as default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    if (!more.interrupt_ignored) sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    if (more.interrupt_ignored) ::sigaction(SIGINT, &ignore, &before);
    EXPECT_EQ(::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argp.data(), envp.data()), 0);
    if (more.interrupt_ignored) ::sigaction(SIGINT, &before, nullptr);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (in[0] >= 0) ::close(in[0]);
    if (out[1] >= 0) ::close(out[1]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // Writes `text` to the child's open input.
  void Send(std::string_view text) {
    ASSERT_GE(in_, 0) << "the child's input is not open";
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // The next line of the piped output (or "" when none came within 20 s).
  std::string ReadOutputLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      if (!ReadSome(out_, out_buf_, deadline)) return "";
    }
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
      if (!ReadSome(err_, buf_, deadline)) return "";
    }
  }

  // The port and token of the start line "... Tarnhold 已启动:
  // http://127.0.0.1:<port>/?token=<token>", once it appears; nullopt when it never came.
  struct StartAddress {
    int port = 0;
    std::string token;
  };
  std::optional<StartAddress> WaitForStart() {
    std::string line = WaitForLine("Tarnhold 已启动: ");
    size_t colon = line.rfind(':');
    size_t slash = colon == std::string::npos ? colon : line.find("/?token=", colon);
    if (slash == std::string::npos) return std::nullopt;
    return StartAddress{.port = std::stoi(line.substr(colon + 1, slash - colon - 1)),
                        .token = line.substr(slash + 8)};
  }

  // Waits for the exit and returns the exit code (-1 when killed by a signal); the
  // rest of standard error is collected into stderr_text(). A program that has not
  // ended 20 s after its output stopped is killed, so that a test fails instead of
  // hanging.
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadSome(err_, buf_, deadline)) {
    }
    all_ += buf_;
    buf_.clear();
    int status = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        all_ += "[the test killed the program: it did not end]\n";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends `sig` once the program catches SIGINT and SIGTERM (it installs its handlers
  // first thing; before that the default action would end it).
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
  bool ReadSome(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  int in_ = -1;   // the write end of the child's input, when it was asked to stay open
  int out_ = -1;  // the read end of its output, when it was asked to be piped
  std::string buf_;
  std::string out_buf_;
  std::string all_;
};

}  // namespace th::main::testprog
