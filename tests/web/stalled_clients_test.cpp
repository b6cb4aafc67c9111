// Clients that keep the server waiting (bodies that never come, replies never read) from
// this computer and from peers of the LAN, more of them than the cap: the user with the
// token is still answered; a login body holds no slot of the login limiter while it
// arrives, and must arrive within its own short time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "support/eventually.h"
#include "util/password.h"
#include "web/exchange.h"
#include "web/front_fixture.h"
#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::RawClient;
using testing::WebTest;

constexpr size_t kPageBytes = 1 << 20;

std::string LoginHead(size_t length, std::string_view more_fields = "") {
  return fmt::format(
      "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "{}Content-Length: {}\r\n\r\n",
      more_fields, length);
}

// Sets the LAN login's password (LAN access stays off).
Status SetPassword(const std::string& password) {
  Result<std::string> hash = util::BcryptHash(password);
  if (!hash) return hash.error();
  auto updated = app::UpdateConfig([&](app::Config& c) -> Status {
    c.accessPasswordHash = *hash;
    return Ok();
  });
  if (!updated) return updated.error();
  return Ok();
}

class StalledClientsTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    registry_->Register(testing::SpyOp("instance.list", &spy_));
  }
  // The page is larger than what a slow reader's socket and a small send buffer take.
  void Start(FrontOptions front_options = {},
             std::chrono::milliseconds login_body_time = Options().login_body_time) {
    Options o;
    o.login_body_time = login_body_time;
    o.ui = [](Exchange& ex) {
      int small = 4096;
      ::setsockopt(ex.req.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
      ex.res.SetContent(std::string(kPageBytes, 'p'), "text/html; charset=utf-8");
    };
    StartWith(o, std::move(front_options));
  }
};

TEST_F(StalledClientsTest, TheTokenFindsASlotWhileStalledClientsHoldEveryOne) {
  FrontOptions fo;
  fo.max_connections = 32;
  fo.max_per_peer = 4;
  // 127.0.0.2 and on stand for peers of the LAN.
  fo.local_peer = [](const std::string& address) { return address == "127.0.0.1"; };
  fo.stuck_grace = std::chrono::milliseconds(0);
  fo.body_idle = fo.write_idle = fo.pace_grace = std::chrono::hours(1);
  Start(fo);
  // Login bodies that never come (the server asks for them, or refuses the login) and
  // pages that are never read: six from each of ten peers of the LAN (two beyond their
  // share), then from this computer until the front holds what it will before newcomers
  // push them out.
  std::vector<std::unique_ptr<RawClient>> held;
  auto hold = [&](const std::string& via, int i) {
    held.push_back(std::make_unique<RawClient>(served_->port, via, 2048));
    held.back()->Send(i % 2 == 0 ? LoginHead(100, "Expect: 100-continue\r\n")
                                 : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(held.back()->HeardBack());
  };
  for (int peer = 0; peer < 10; ++peer) {
    for (int i = 0; i < 6; ++i) hold(fmt::format("127.0.0.{}", peer + 2), i);
  }
  for (int i = 0; i < 40 || (i < 400 && OpenConnections() < 28); ++i) hold("", i);
  ASSERT_GE(OpenConnections(), 28);
  for (int i = 0; i < 3; ++i) {
    auto r = Client().Get("/api/instances");
    ASSERT_TRUE(r) << i << ": " << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200) << r->body;
  }
}

TEST_F(StalledClientsTest, TheTokenAndASessionGetPastACapFullOfBusyConnections) {
  ASSERT_TRUE(SetPassword("pw").ok());
  FrontOptions fo;
  fo.max_connections = 8;
  fo.credential_room = 2;
  fo.stuck_grace = fo.write_idle = fo.pace_grace = std::chrono::hours(1);
  Start(fo);
  auto login = Client(false).Post("/api/login", R"({"password":"pw"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string set = login->get_header_value("Set-Cookie");
  const std::string cookie = set.substr(0, set.find(';'));
  // Pages that are never read fill the cap: each is busy writing, and none may give way.
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(served_->port, "", 2048));
    held.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(held.back()->HeardBack());
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return OpenConnections() == 8; }));
  // Past the cap a stranger is told to come back; the token and the session are served.
  for (int i = 0; i < 3; ++i) {
    auto stranger = Client(false).Get("/api/instances");
    ASSERT_TRUE(stranger) << httplib::to_string(stranger.error());
    EXPECT_EQ(stranger->status, 503);
    auto token = Client().Get("/api/instances");
    ASSERT_TRUE(token) << httplib::to_string(token.error());
    EXPECT_EQ(token->status, 200) << token->body;
    auto session = Client(false).Get("/api/instances", {{"Cookie", cookie}});
    ASSERT_TRUE(session) << httplib::to_string(session.error());
    EXPECT_EQ(session->status, 200) << session->body;
  }
}

TEST_F(StalledClientsTest, ALoginBodyStillArrivingHoldsNoSlot) {
  ASSERT_TRUE(SetPassword("pw"));
  Start();
  // The handler has asked for this body (and got part of it); the rest never comes.
  RawClient slow(served_->port);
  slow.Send(LoginHead(50, "Expect: 100-continue\r\n"));
  ASSERT_NE(slow.ReadUntil("100 Continue").find("100 Continue"), std::string::npos);
  slow.Send("{\"pass");
  // The same address's complete login is checked meanwhile.
  RawClient quick(served_->port);
  const std::string body = R"({"password":"pw"})";
  quick.Send(LoginHead(body.size()) + body);
  const std::string got = quick.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
}

TEST_F(StalledClientsTest, AChunkedLoginBodyFedExtensionBytesEndsAtItsDeadline) {
  ASSERT_TRUE(SetPassword("pw"));
  FrontOptions fo;
  // 127.0.0.2 stands for a peer of the LAN. Neither the pauses nor the pace floor end
  // these bodies: only the login body's own deadline may.
  fo.local_peer = [](const std::string& address) { return address == "127.0.0.1"; };
  fo.body_idle = fo.pace_grace = std::chrono::hours(1);
  Start(fo, std::chrono::milliseconds(500));
  // Every 20 ms a chunk of one body byte with 300 bytes of extension.
  const std::string chunk = "1;pad=" + std::string(300, 'e') + "\r\n{\r\n";
  for (const std::string via : {"", "127.0.0.2"}) {
    SCOPED_TRACE(via);
    RawClient c(served_->port, via);
    c.Send(fmt::format(
        "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string got =
        testing::TrickleUntilAnswered(c, chunk, std::chrono::milliseconds(20), 1000);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 80);
    EXPECT_NE(c.ReadUntil("没有收完整").find("没有收完整"), std::string::npos);
    EXPECT_TRUE(c.ClosedByServer());
  }
}

}  // namespace
}  // namespace th::web
