// Clients that keep the server waiting (bodies that never come, replies never read) from
// this computer and from peers of the LAN, more of them than the cap: the user with the
// token is still answered, and a login body is read only once the limiter let it in.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "web/exchange.h"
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

class StalledClientsTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    registry_->Register(testing::SpyOp("instance.list", &spy_));
  }
  // The page is larger than what a slow reader's socket and a small send buffer take.
  void Start(FrontOptions front_options = {}) {
    Options o;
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

TEST_F(StalledClientsTest, TheLoginLimiterIsAskedBeforeTheBodyIsRead) {
  Start();
  // Two logins from one address whose bodies never come: the one that holds the
  // address's login waits for its body; the other is refused without one.
  RawClient a(served_->port);
  RawClient b(served_->port);
  a.Send(LoginHead(50) + "{\"pass");
  b.Send(LoginHead(50));
  std::string refused;
  for (int i = 0; i < 1000 && refused.empty(); ++i) {
    for (RawClient* c : {&a, &b}) {
      std::string got = c->ReadSome(std::chrono::milliseconds(10));
      if (!got.empty()) refused = got;
    }
  }
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429 ")) << refused;
  EXPECT_NE(refused.find("请求太频繁，稍等几秒再试"), std::string::npos) << refused;
}

}  // namespace
}  // namespace th::web
