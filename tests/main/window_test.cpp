// The program's window: with the desktop window built in, the program under a virtual X
// server shows its window and quits on an interrupt; without a desktop it opens the
// interface in the default browser.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/program_child.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

extern char** environ;

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::ScopedTempDir;

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::string& out_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ), 0) << argv[0];
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads a whole file, "" when it is missing.
std::string Slurp(const fs::path& p) {
  auto text = util::ReadFile(p.string());
  return text ? *text : "";
}

uint32_t BigEndian(const std::string& s, size_t at) {
  return (uint32_t{static_cast<uint8_t>(s[at])} << 24) |
         (uint32_t{static_cast<uint8_t>(s[at + 1])} << 16) |
         (uint32_t{static_cast<uint8_t>(s[at + 2])} << 8) |
         uint32_t{static_cast<uint8_t>(s[at + 3])};
}

// The number of pixels of an xwd screenshot (24 or 32 bits per pixel) that are not
// black, the colour of the empty screen; nullopt when the file is no such screenshot.
std::optional<size_t> PaintedPixels(const std::string& xwd) {
  if (xwd.size() < 100) return std::nullopt;
  uint32_t header = BigEndian(xwd, 0), width = BigEndian(xwd, 16), height = BigEndian(xwd, 20);
  uint32_t byte_order = BigEndian(xwd, 28), bpp = BigEndian(xwd, 44), line = BigEndian(xwd, 48);
  uint32_t ncolors = BigEndian(xwd, 76);
  size_t data = size_t{header} + size_t{ncolors} * 12;
  uint32_t step = bpp / 8;
  if ((bpp != 24 && bpp != 32) || line < width * step ||
      xwd.size() < data + size_t{line} * height) {
    return std::nullopt;
  }
  (void)byte_order;  // black is 0 in either byte order
  size_t painted = 0;
  for (uint32_t y = 0; y < height; ++y) {
    const char* row = xwd.data() + data + size_t{line} * y;
    for (uint32_t x = 0; x < width; ++x) {
      const char* px = row + size_t{x} * step;
      bool lit = false;
      for (uint32_t b = 0; b < step; ++b) lit = lit || px[b] != 0;
      if (lit) ++painted;
    }
  }
  return painted;
}

TEST(Window, ShowsItsWindowUnderAVirtualDisplayAndQuitsOnInterrupt) {
#ifndef TH_HAVE_WEBKIT
  GTEST_SKIP() << "this build has no desktop window (WebKitGTK was not found at configure time)";
#else
  if (!OnPath("xvfb-run") || !OnPath("xwd")) GTEST_SKIP() << "xvfb-run or xwd is not installed";
  ScopedTempDir dir;
  std::string exe = testprog::CopyProgram(dir);
  // The script runs inside the virtual display: it tells the test the display and its
  // own id, then becomes the program, so that the test can signal it.
  fs::path script = dir.path() / "run.sh";
  ASSERT_TRUE(util::WriteFile(
      script.string(),
      "#!/bin/sh\ncd \"$1\" || exit 97\necho \"$DISPLAY\" > display.part\n"
      "mv display.part display\necho $$ > pid\nexec ./tarnhold -port 0 2> err.log\n",
      0755));
  std::string server_out = (dir.path() / "xvfb.log").string();
  pid_t xvfb =
      Spawn({"env", "-u", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME=" + (dir.path() / "xdg").string(),
             "XDG_DATA_HOME=" + (dir.path() / "data").string(), "xvfb-run", "-a", "-s",
             "-screen 0 1600x1000x24 -br -ac", script.string(), dir.path().string()},
            server_out);
  ASSERT_GT(xvfb, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::string display, err;
  pid_t program = -1;
  std::optional<size_t> painted;
  const size_t window_area = 1280 * 850;
  while (std::chrono::steady_clock::now() < deadline) {
    display = Slurp(dir.path() / "display");
    err = Slurp(dir.path() / "err.log");
    if (!display.empty() && err.find("Tarnhold 已启动: ") != std::string::npos) {
      display.erase(display.find_last_not_of("\n") + 1);
      program = std::stoi(Slurp(dir.path() / "pid"));
      std::string shot = (dir.path() / "shot.xwd").string();
      pid_t xwd = Spawn({"xwd", "-root", "-silent", "-display", display, "-out", shot},
                        server_out + ".xwd");
      int st = 0;
      ::waitpid(xwd, &st, 0);
      painted = PaintedPixels(Slurp(shot));
      if (painted && *painted >= window_area / 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(painted.has_value()) << err << Slurp(server_out);
  EXPECT_GE(*painted, window_area / 2) << "the window did not appear\n" << err;
  EXPECT_EQ(err.find("程序窗口（WebKitGTK）不可用"), std::string::npos) << err;

  // An interrupt ends the window and the run in order.
  ASSERT_GT(program, 0);
  ::kill(program, SIGINT);
  int status = -1;
  for (int i = 0; i < 600 && ::waitpid(xvfb, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!WIFEXITED(status)) {
    ::kill(program, SIGKILL);
    ::waitpid(xvfb, &status, 0);
    FAIL() << "the program did not end after SIGINT\n" << Slurp(dir.path() / "err.log");
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << Slurp(dir.path() / "err.log");
  EXPECT_NE(Slurp(dir.path() / "err.log").find("正在停止所有运行中的服务器与隧道"),
            std::string::npos);
#endif
}

// The libraries of the window toolkit and the window module, as they appear in a
// process's memory map.
constexpr const char* kWindowLibraries[] = {"libgtk-3",      "libgdk-3",
                                            "libwebkit2gtk", "libjavascriptcore",
                                            "libayatana",    "tarnhold-window.so"};
// Libraries opened on first use: the unpacking library, which only a Java or frp download
// opens, libcurl (with the TLS, Kerberos and LDAP libraries under it), which the first
// request or address check opens, and libzip, which packs and jars open. An
// idle program has none; nor has the bridge, which forwards to this computer without
// libcurl.
constexpr const char* kFirstUseLibraries[] = {"libarchive", "libcurl", "libgnutls", "libzip"};
// libcrypto, opened on the first digest or sealed secret: a program that has only started
// has not loaded it (the bridge opens it for the token it forwards).
constexpr const char* kCryptoLibrary[] = {"libcrypto"};
constexpr const char* kZipLibrary[] = {"libzip"};

// Which of `libraries` process `pid` has loaded.
template <size_t N>
std::vector<std::string> LibrariesOf(pid_t pid, const char* const (&libraries)[N]) {
  std::string maps = Slurp("/proc/" + std::to_string(pid) + "/maps");
  EXPECT_FALSE(maps.empty()) << "no memory map of " << pid;
  std::vector<std::string> found;
  for (const char* lib : libraries) {
    if (maps.find(lib) != std::string::npos) found.push_back(lib);
  }
  return found;
}

std::vector<std::string> WindowLibrariesOf(pid_t pid) { return LibrariesOf(pid, kWindowLibraries); }

// Puts a stand-in for the desktop's opener first on PATH that records the address it was
// given in the returned file.
std::string RecordingOpener(const ScopedTempDir& dir) {
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::string record = (dir.path() / "opened").string();
  EXPECT_TRUE(util::WriteFile((bin / "xdg-open").string(),
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + ".part\nmv " +
                                  record + ".part " + record + "\n",
                              0755));
  std::string path =
      bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);
  return record;
}

// Runs the program without a display, waits until it opened the interface in the
// (recording) browser, and answers the window libraries it had loaded by then.
std::vector<std::string> OpensTheBrowser(const ScopedTempDir& dir,
                                         const testprog::ChildOptions& options) {
  std::string record = RecordingOpener(dir);
  Child child(dir, {"-port", "0"}, options);
  std::string start = child.WaitForLine("Tarnhold 已启动: ");
  EXPECT_FALSE(start.empty()) << child.stderr_text();
  if (start.empty()) return {};
  std::string url = start.substr(start.find("http://"));
  EXPECT_FALSE(child.WaitForLine("程序窗口（WebKitGTK）不可用，使用默认浏览器打开界面").empty())
      << child.stderr_text();
  // The opener runs as a child of its own: a busy machine may take seconds to start it.
  EXPECT_TRUE(testsupport::Eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(Slurp(record), url + "\n");
  std::vector<std::string> loaded = WindowLibrariesOf(child.pid());
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
  // A module that is missing is no fault; one that does not load is.
  EXPECT_EQ(child.stderr_text().find("窗口模块不可用"), std::string::npos) << child.stderr_text();
  return loaded;
}

TEST(Window, WithoutADesktopTheInterfaceOpensInTheBrowser) {
  ScopedTempDir dir;
  std::vector<std::string> loaded = OpensTheBrowser(dir, {});
#ifdef TH_HAVE_WEBKIT
  // The module was opened (and found every function it calls in the program) before the
  // toolkit found no display.
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "tarnhold-window.so"), loaded.end());
#endif
}

TEST(Window, WithoutTheWindowModuleTheInterfaceOpensInTheBrowser) {
  ScopedTempDir dir;
  std::vector<std::string> loaded = OpensTheBrowser(dir, {.leave_out = {"tarnhold-window.so"}});
  EXPECT_TRUE(loaded.empty()) << loaded.front();
}

TEST(Window, ServiceAndBridgeModesLoadNeitherTheWindowNorTheFirstUseLibraries) {
  struct Case {
    std::vector<std::string> args;
    std::string running_line;  // what the mode prints once it is up
  };
  const Case cases[] = {
      {{"-nogui", "-port", "0"}, "Tarnhold 已启动: "},
      // The bridge waits on its open input.
      {{"-mcp"}, "Tarnhold MCP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ScopedTempDir dir;
    Child child(dir, c.args, {.env = {"DISPLAY=:0"}, .open_input = true});
    ASSERT_FALSE(child.WaitForLine(c.running_line).empty()) << child.stderr_text();
    std::vector<std::string> loaded = WindowLibrariesOf(child.pid());
    EXPECT_TRUE(loaded.empty()) << loaded.front();
    loaded = LibrariesOf(child.pid(), kFirstUseLibraries);
    EXPECT_TRUE(loaded.empty()) << loaded.front();
    loaded = LibrariesOf(child.pid(), kCryptoLibrary);
    EXPECT_TRUE(loaded.empty()) << loaded.front();
  }
}

TEST(Window, RequestsWithTheTokenLoadNoLibcryptoAndABackupLeavesOnlyItsZip) {
  ScopedTempDir dir;
  const fs::path server = dir.path() / "servers" / "alpha";
  fs::create_directories(server / "world" / "region");
  ASSERT_TRUE(util::WriteFile(
      (server / "instance.json").string(),
      R"({"name":"alpha","core":"vanilla","mc":"1.20.1","javaMajor":17,"xmxMb":256,)"
      R"("xmsMb":64,"launchTarget":"jar:server.jar","createdAt":"2024-05-01T08:30:00Z"})",
      0644));
  ASSERT_TRUE(util::WriteFile((server / "world" / "level.dat").string(), "level", 0644));
  ASSERT_TRUE(util::WriteFile((server / "world" / "region" / "r.0.0.mca").string(),
                              std::string(200000, 'r'), 0644));
  Child child(dir, {"-nogui", "-port", "0"});
  auto start = child.WaitForStart();
  ASSERT_TRUE(start) << child.stderr_text();
  httplib::Client client("127.0.0.1", start->port);
  client.set_read_timeout(std::chrono::seconds(120));
  const httplib::Headers auth = {{"X-Token", start->token}};
  auto listed = client.Get("/api/instances", auth);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  std::vector<std::string> loaded = LibrariesOf(child.pid(), kCryptoLibrary);
  EXPECT_TRUE(loaded.empty()) << loaded.front();

  auto made = client.Post("/api/instances/alpha/backups", auth, "{}", "application/json");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->status, 200) << made->body;
  // The zip was written beside it under a name of its own and renamed: nothing else is
  // left in the folder.
  std::vector<fs::path> files;
  std::string names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path() / "backups")) {
    if (!e.is_regular_file()) continue;
    files.push_back(e.path());
    names += e.path().filename().string() + " ";
  }
  ASSERT_EQ(files.size(), 1u) << names;
  EXPECT_EQ(files.front().extension(), ".zip");
  EXPECT_TRUE(Slurp(files.front().string()).starts_with(std::string("PK\x03\x04", 4)));
  // Backups write and read their zips themselves: libzip stays unloaded.
  EXPECT_TRUE(LibrariesOf(child.pid(), kZipLibrary).empty());
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
}

TEST(Window, TheBridgeAnswersThroughTheRunningProgramWithoutTheFirstUseLibraries) {
  ScopedTempDir dir;
  fs::create_directories(dir.path() / "data" / "mcp");
  ASSERT_TRUE(util::WriteFile((dir.path() / "data" / "mcp" / "settings.json").string(),
                              "{\"enabled\": true}\n", 0644));
  Child program(dir, {"-nogui", "-port", "0"});
  ASSERT_FALSE(program.WaitForLine("Tarnhold 已启动: ").empty()) << program.stderr_text();
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return fs::exists(dir.path() / "data" / "mcp" / "runtime.json"); }));

  Child bridge(dir, {"-mcp"}, {.open_input = true, .piped_output = true});
  bridge.Send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
      "\n");
  std::string answer = bridge.ReadOutputLine();
  EXPECT_NE(answer.find(R"("protocolVersion":"2025-06-18")"), std::string::npos)
      << answer << "\n"
      << bridge.stderr_text();
  std::vector<std::string> loaded = LibrariesOf(bridge.pid(), kFirstUseLibraries);
  EXPECT_TRUE(loaded.empty()) << loaded.front();
  loaded = WindowLibrariesOf(bridge.pid());
  EXPECT_TRUE(loaded.empty()) << loaded.front();
  // Both opened the token with libcrypto loaded on first use.
  EXPECT_EQ(LibrariesOf(bridge.pid(), kCryptoLibrary).size(), 1u);
  EXPECT_EQ(LibrariesOf(program.pid(), kCryptoLibrary).size(), 1u);
}

}  // namespace
}  // namespace th::main
