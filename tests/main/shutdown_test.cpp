// Shutdown with running game servers: through the HTTP API of the real program, and at
// the level of the services when a server ignores its stop request.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "fixtures/fakeserver.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "main/program_child.h"
#include "main/services.h"
#include "procutil/procutil.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace th::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testprog::Child;
using testsupport::ScopedTempDir;

// Writes a server folder "servers/<name>" under `root` that runs the fake game server;
// `modes` goes into its fakeserver.properties.
fs::path WriteFakeServer(const fs::path& root, const std::string& name, const std::string& modes) {
  fs::path dir = root / "servers" / name;
  fs::create_directories(dir);
  OrderedJson s = {{"name", name},
                   {"core", "vanilla"},
                   {"mc", "1.20.1"},
                   {"javaMajor", 17},
                   {"javaPath", th::testing::FakeServerJava()},
                   {"xmxMb", 256},
                   {"xmsMb", 64},
                   {"launchTarget", "jar:server.jar"},
                   {"createdAt", "2024-05-01T08:30:00Z"}};
  EXPECT_TRUE(util::WriteFile(dir / "instance.json", util::Dump(s)));
  fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
  EXPECT_TRUE(util::WriteFile(dir / "eula.txt", "eula=true\n"));
  EXPECT_TRUE(util::WriteFile(dir / "server.properties",
                              "server-port=" + std::to_string(testsupport::FreePort()) + "\n"));
  EXPECT_TRUE(util::WriteFile(dir / "fakeserver.properties", modes));
  return dir;
}

// The processes whose working folder is `dir`.
std::vector<pid_t> ProcessesIn(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  fs::path want = fs::canonical(dir, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    fs::path cwd = fs::read_symlink(e.path() / "cwd", link_ec);
    if (!link_ec && cwd == want) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Whether process `pid` is gone (or only a zombie waiting to be reaped).
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

using testsupport::Eventually;

// The port of the started program and the header that carries its token.
struct Started {
  int port = 0;
  httplib::Headers auth;
};
std::optional<Started> WaitStarted(Child& child) {
  auto start = child.WaitForStart();
  if (!start) return std::nullopt;
  return Started{.port = start->port, .auth = {{"X-Token", start->token}}};
}

TEST(Shutdown, ApiShutdownStopsTheRunningServerAndExitsZero) {
  ScopedTempDir dir;
  fs::path server = WriteFakeServer(dir.path(), "alpha", "");
  Child child(dir, {"-nogui", "-port", "0"});
  auto started = WaitStarted(child);
  ASSERT_TRUE(started) << child.stderr_text();
  const httplib::Headers& auth = started->auth;
  httplib::Client client("127.0.0.1", started->port);

  auto start = client.Post("/api/instances/alpha/start", auth, "", "application/json");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200) << start->body;
  auto status = [&]() -> std::string {
    auto res = client.Get("/api/instances", auth);
    if (!res || res->status != 200) return "";
    auto doc = util::ParseJSON(res->body);
    if (!doc || !(*doc)["data"].is_array() || (*doc)["data"].empty()) return "";
    return (*doc)["data"][0].value("status", "");
  };
  ASSERT_TRUE(Eventually([&] { return status() == "running"; })) << status();
  std::vector<pid_t> pids = ProcessesIn(server);
  ASSERT_EQ(pids.size(), 1u);

  // A request without the token is refused and changes nothing.
  auto refused = client.Post("/api/shutdown", "", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  auto res = client.Post("/api/shutdown", auth, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true,\"data\":\"ok\"}\n");
  EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
  EXPECT_NE(child.stderr_text().find("正在停止所有运行中的服务器与隧道..."), std::string::npos)
      << child.stderr_text();
  EXPECT_TRUE(Eventually([&] { return Gone(pids[0]); }));
}

TEST(Shutdown, ShutdownAsSoonAsTheAPIServesIsNotLost) {
  ScopedTempDir dir;
  Child child(dir, {"-nogui", "-port", "0"});
  auto started = WaitStarted(child);
  ASSERT_TRUE(started) << child.stderr_text();
  httplib::Client client("127.0.0.1", started->port);
  auto res = client.Post("/api/shutdown", started->auth, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
}

TEST(Shutdown, QuitWithAnOpenConsoleStreamExits) {
  ScopedTempDir dir;
  WriteFakeServer(dir.path(), "alpha", "");
  Child child(dir, {"-nogui", "-port", "0"});
  auto started = WaitStarted(child);
  ASSERT_TRUE(started) << child.stderr_text();
  // A console stream that its client never closes.
  httplib::Client stream_client("127.0.0.1", started->port);
  stream_client.set_read_timeout(60, 0);
  std::atomic<bool> streaming{false};
  std::thread reader([&] {
    stream_client.Get(
        "/api/instances/alpha/console", started->auth,
        [&](const httplib::Response& res) {
          streaming = res.status == 200;
          return true;
        },
        [](const char*, size_t) { return true; });
  });
  ASSERT_TRUE(Eventually([&] { return streaming.load(); }));
  child.Signal(SIGINT);
  EXPECT_EQ(child.Wait(), 0) << child.stderr_text();
  reader.join();  // the program closed the stream's connection
}

// The process of the shutdown below: a manager over `root` with one server that
// ignores "stop", running; then the shutdown steps with a short limit. Exits 0 when the
// steps returned with that server still running (the limit, not the server, ended the
// wait), and writes the server's process id to "server.pid".
[[noreturn]] void fail(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void ShutDownStubbornServer(const fs::path& root) {
  if (!app::InitAt(root.string())) fail(10);
  procutil::InitJob();
  Services services;
  services.instances = inst::NewManager(
      inst::ManagerOptions{.opener = "true", .stop_watch_step = 20ms, .state_poll = 20ms});
  if (!services.instances->Start("stubborn")) fail(11);
  auto in = services.instances->Get("stubborn");
  if (!in) fail(12);
  if (!Eventually([&] { return (*in)->Status() == "running"; })) fail(13);
  std::vector<pid_t> pids = ProcessesIn(root / "servers" / "stubborn");
  if (pids.size() != 1) fail(14);
  if (!util::WriteFile(root / "server.pid", std::to_string(pids[0]))) fail(15);
  StopServices(services, 300ms);
  if ((*in)->Status() == "stopped") fail(16);
  fail(0);
}

TEST(Shutdown, ServerIgnoringStopIsLeftAfterTheLimitAndEndsWithTheProcess) {
  // Earlier tests of this binary may have left threads (the process starter's among
  // them) that a forked child would lack: the child runs in a fresh copy of the binary,
  // which runs this body again up to the statement below, in this run's folder, named
  // in the environment it inherits.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr char kRootVar[] = "TH_TEST_STUBBORN_ROOT";
  const char* inherited = std::getenv(kRootVar);
  std::optional<ScopedTempDir> made;
  if (inherited == nullptr) {
    made.emplace();
    WriteFakeServer(made->path(), "stubborn", "ignoreStop=true\n");
    ::setenv(kRootVar, made->path().c_str(), 1);
  }
  const fs::path root = inherited != nullptr ? fs::path(inherited) : made->path();
  // The wait is announced with the server and the limit as it begins, and its end too.
  EXPECT_EXIT(ShutDownStubbornServer(root), ::testing::ExitedWithCode(0),
              "正在等待服务器「stubborn」停止，最多等 1 秒.*服务器「stubborn」在 1 秒内没有停下");
  ::unsetenv(kRootVar);
  auto pid_text = util::ReadFile(root / "server.pid");
  ASSERT_TRUE(pid_text);
  pid_t pid = static_cast<pid_t>(std::stoi(*pid_text));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  if (!Gone(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace th::main
