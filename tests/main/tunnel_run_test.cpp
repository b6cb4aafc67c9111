// A tunnel end to end: the real program as a child with the fake frpc placed for the
// own-frps provider, the /api/tunnels routes over HTTP and the console stream.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures/fakefrpc.h"
#include "main/program_child.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace th::main {
namespace {

namespace fs = std::filesystem;
using testprog::Child;
using testsupport::Eventually;
using testsupport::ScopedTempDir;

TEST(TunnelRun, CustomTunnelOverHTTP) {
  ScopedTempDir dir;
  fs::path runtime = dir.path() / "runtimes" / "frpc" / "custom";
  fs::create_directories(runtime);
  fs::copy_file(th::testing::FakeFrpc(), runtime / "frpc");
  // The fake frpc's script prints the proxy-success line that the console check further down waits
  // for, then waits.
  ASSERT_TRUE(util::WriteFile(runtime / "fakefrpc.script",
                              "print [I] [proxy] start proxy success\nwait\n"));
  Child child(dir, {"-nogui", "-port", std::to_string(testsupport::FreePort())});
  auto start = child.WaitForStart();
  ASSERT_TRUE(start) << child.stderr_text();
  const int port = start->port;
  const std::string token = start->token;

  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(60);
  const httplib::Headers h = {{"X-Token", token}};
  // Records a missing response or a non-200 status as a failure and answers the body's "data"
  // member; with no response it answers an empty Json, so the checks after it fail instead of
  // reading a missing result.
  auto data = [](const httplib::Result& r) {
    EXPECT_TRUE(r);
    if (!r) return Json();
    EXPECT_EQ(r->status, 200) << r->body;
    return Json::parse(r->body)["data"];
  };

  // The credential goes in once: the answer shows it empty, and tunnels.json keeps it only in
  // "dpapi:" form, never as the plain text.
  Json added = data(http.Post("/api/tunnels", h,
                              R"({"provider":"custom","name":"t","serverAddr":"127.0.0.1",)"
                              R"("serverPort":7000,"remotePort":25565,"localPort":25565,)"
                              R"("credential":"tok-secret-42"})",
                              "application/json"));
  EXPECT_EQ(added["id"], "tun1");
  EXPECT_EQ(added["credential"], "");
  std::string stored = util::ReadFile(dir.path() / "tunnels.json").value_or("");
  EXPECT_NE(stored.find("dpapi:"), std::string::npos);
  EXPECT_EQ(stored.find("tok-secret-42"), std::string::npos);

  // The console stream, read on the side.
  std::mutex mu;
  std::string streamed;
  std::atomic<bool> done{false};
  // The stream is authorised by the token in the query. Its receiver appends each chunk under `mu`
  // and returns false at the first chunk after `done` is set, which ends the request; the
  // program's exit ends it too.
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", port);
    sse.Get("/api/tunnels/tun1/console?token=" + token, [&](const char* p, size_t n) {
      std::lock_guard lock(mu);
      streamed.append(p, n);
      return !done.load();
    });
  });
  auto has = [&](const std::string& text) {
    std::lock_guard lock(mu);
    return streamed.find(text) != std::string::npos;
  };

  EXPECT_EQ(data(http.Post("/api/tunnels/tun1/start", h, "", "application/json")), "ok");
  // value("online", false) answers false while the field is missing, so the wait covers a tunnel
  // that has not reported yet.
  ASSERT_TRUE(Eventually([&] {
    return data(http.Get("/api/tunnels", h))[0].value("online", false);
  }));
  Json t = data(http.Get("/api/tunnels", h))[0];
  EXPECT_EQ(t["running"], true);
  EXPECT_EQ(t["publicAddr"], "127.0.0.1:25565");
  EXPECT_EQ(t["hasCredential"], true);
  // The written config names the token through an environment template, so the secret is not on
  // disk beside the runtime.
  std::string toml = util::ReadFile(runtime / "tun1.toml").value_or("");
  EXPECT_NE(toml.find("{{ .Envs.TARNHOLD_FRP_TOKEN }}"), std::string::npos);
  EXPECT_EQ(toml.find("tok-secret-42"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return has("start proxy success"); }));

  EXPECT_EQ(data(http.Post("/api/tunnels/tun1/stop", h, "", "application/json")), "ok");
  EXPECT_TRUE(Eventually([&] { return has("[Tarnhold] 隧道已停止"); }));
  // After this the reader drops the stream at its next chunk; an unknown tunnel id gets 404 rather
  // than a stream.
  done = true;
  auto unknown = http.Get("/api/tunnels/tun9/console?token=" + token);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  // A running tunnel ends with the program.
  EXPECT_EQ(data(http.Post("/api/tunnels/tun1/start", h, "", "application/json")), "ok");
  // SIGTERM with the tunnel running must still exit 0, and the join returns only once the stream's
  // request has ended.
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(), 0);
  reader.join();
  EXPECT_EQ(child.stderr_text().find("tok-secret-42"), std::string::npos);
}

}  // namespace
}  // namespace th::main
