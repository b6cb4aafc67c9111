#include "dl/guarded.h"

#include <gtest/gtest.h>

#include "dl/fetch.h"
#include "support/fake_http.h"
#include "support/held_socket.h"
#include "support/scoped_temp_dir.h"
#include "util/thread_start.h"

namespace th::dl {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHttp;
using testsupport::Reply;
using testsupport::ScopedTempDir;

TEST(AddrIsPublicTest, JudgesReservedPrivateAndEmbeddedForms) {
  struct Case {
    const char* ip;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4
      {"8.8.8.8", true},
      {"93.184.216.34", true},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"172.32.0.1", true},
      {"192.168.1.1", false},
      {"169.254.1.1", false},
      {"224.0.0.1", false},
      {"239.1.2.3", false},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.128.0.1", true},
      {"192.0.0.8", false},
      {"192.0.2.5", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // IPv6
      {"2606:4700::1111", true},
      {"::1", false},
      {"::", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"2001::1", false},
      {"2606:4700::1111%eth0", true},
      // IPv4 inside IPv6
      {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},
      {"64:ff9b::a00:1", false},      // NAT64 of 10.0.0.1
      {"64:ff9b::808:808", true},     // NAT64 of 8.8.8.8
      {"64:ff9b:1::808:808", false},  // local-use NAT64
      {"64:ff9b:1:ffff::1", false},
      {"::a00:1", false},         // IPv4-compatible 10.0.0.1
      {"::808:808", true},        // IPv4-compatible 8.8.8.8
      {"::7f00:1", false},        // IPv4-compatible 127.0.0.1
      {"2002:a00:1::", false},    // 6to4 of 10.0.0.1
      {"2002:808:808::1", true},  // 6to4 of 8.8.8.8
      // not addresses
      {"", false},
      {"example.com", false},
      {"1.2.3", false},
      {"999.1.1.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(AddrIsPublic(c.ip), c.is_public);
  }
}

TEST(NotPublicNameTest, ExplainsInternalNames) {
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case cases[] = {
      {"intranet", "这不是一个公网域名"},
      {"files.example.com", ""},
      {"cdn.modrinth.com", ""},
      {"1.2.3.4", "这是 IP 地址的另一种写法"},
      {"host.0x7f000001", "这是 IP 地址的另一种写法"},
      {"host.", "这是 IP 地址的另一种写法"},
      {"nas.local", "这是内网用的域名"},
      {"router.home.arpa", "这是内网用的域名"},
      {"a.localhost", "这是内网用的域名"},
      {"x.corp", "这是内网用的域名"},
      {"box.localdomain", "这是内网用的域名"},
      {"site.lan", "这是内网用的域名"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(notPublicName(c.name), c.reason);
  }
}

// Without a thread to ask on, a look-up fails at once with the system's reason, and the
// look-up itself never runs on the caller's thread, where nothing could bound it.
TEST(LookupWithinTest, WithoutAThreadFailsAtOnce) {
  bool asked = false;
  const auto lookup = [&](std::stop_token, const std::string&) -> Result<std::vector<std::string>> {
    asked = true;
    return std::vector<std::string>{"93.184.216.34"};
  };
  {
    util::ThreadStartFailure failure(0);
    auto got = lookupWithin(lookup, {}, "example.com", std::chrono::seconds(30));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "解析失败: " + util::ThreadStartError().message());
  }
  EXPECT_FALSE(asked);
  auto got = lookupWithin(lookup, {}, "example.com", std::chrono::seconds(30));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, std::vector<std::string>{"93.184.216.34"});
}

TEST(GuardedRedirectTest, HttpsOnlyAndAtMostNineRedirects) {
  EXPECT_TRUE(guardedRedirect("https://cdn.example.com/f", 1));
  EXPECT_TRUE(guardedRedirect("https://cdn.example.com/f", 9));
  Status tenth = guardedRedirect("https://cdn.example.com/f", 10);
  ASSERT_FALSE(tenth);
  EXPECT_EQ(tenth.error().message(), "跳转超过 10 次，已中断");
  Status http = guardedRedirect("http://cdn.example.com/f", 1);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "重定向到不允许的地址: http://cdn.example.com/f");
  EXPECT_FALSE(guardedRedirect("ftp://cdn.example.com/f", 1));
}

TEST(ControlPublicTest, NamesTheDialledAddress) {
  Status v4 = controlPublic("127.0.0.1", 8080);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), "已拒绝连接非公网地址 127.0.0.1:8080（只下载公网站点）");
  Status v6 = controlPublic("::1", 443);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), "已拒绝连接非公网地址 [::1]:443（只下载公网站点）");
  Status odd = controlPublic("not-an-ip", 1);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "已拦截地址不明的连接: not-an-ip:1");
  EXPECT_TRUE(controlPublic("8.8.8.8", 443));
}

// Direct connections with the production policy: loopback is refused when dialled.
TEST(GuardedClientTest, NameResolvingToLoopbackIsRefusedAtConnectTime) {
  FakeHttp fake;
  fake.Serve("/f", "secret intranet file");
  auto client = GuardedClient(
      nullptr, GuardPolicy{.proxy_for = [](const std::string&) { return std::string(); }});
  const std::string port = std::to_string(fake.port());
  auto r = client->Do(HttpRequest{.url = "http://localhost:" + port + "/f"});
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.find("已拒绝连接非公网地址 127.0.0.1:" + port + "（只下载公网站点）") !=
                  std::string::npos ||
              msg.find("已拒绝连接非公网地址 [::1]:" + port + "（只下载公网站点）") !=
                  std::string::npos)
      << msg;
  EXPECT_EQ(fake.Count(""), 0u);
}

// A resolver that answers a public-looking name with 127.0.0.1 (a rebinding attack):
// the address actually dialled is judged, not the name.
TEST(GuardedClientTest, RebindingNameIsJudgedByTheDialledAddress) {
  FakeHttp fake;
  fake.Serve("/f", "x");
  auto client = GuardedClient(
      nullptr, GuardPolicy{.lookup = [](std::stop_token,
                                        const std::string&) -> Result<std::vector<std::string>> {
                             return std::vector<std::string>{"127.0.0.1"};
                           },
                           .proxy_for = [](const std::string&) { return std::string(); }});
  ScopedTempDir dir;
  Request req;
  req.URLs = {"http://files.example.com:" + std::to_string(fake.port()) + "/f"};
  req.Dest = (dir.path() / "f.jar").string();
  req.Client = client;
  req.PauseUnit = 1ms;
  Status st = Fetch({}, nullptr, req);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "多次尝试后仍下载失败（files.example.com:" + std::to_string(fake.port()) +
                ": 已拒绝连接非公网地址 127.0.0.1:" + std::to_string(fake.port()) +
                "（只下载公网站点））");
  EXPECT_EQ(fake.Count(""), 0u);
}

// Tests admit 127.0.0.1 through the policy to exercise the redirect rules over TLS.
class GuardedTlsTest : public ::testing::Test {
 protected:
  GuardedTlsTest()
      : tls_(FakeHttp::kTLS),
        client_(GuardedClient(
            nullptr, GuardPolicy{.is_public =
                                     [](std::string_view ip) {
                                       return ip == "127.0.0.1" || AddrIsPublic(ip);
                                     },
                                 .proxy_for = [](const std::string&) { return std::string(); },
                                 .ca_file = tls_.ca_file()})) {}
  FakeHttp tls_;
  std::shared_ptr<Client> client_;
};

TEST_F(GuardedTlsTest, NineRedirectsAreFollowedAndTheTenthIsRefused) {
  tls_.Serve("/file", "final bytes");
  tls_.RedirectChain("/nine", 9, tls_.URL("/file"));
  auto ok = client_->Do(HttpRequest{.url = tls_.URL("/nine/0")});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "final bytes");

  tls_.RedirectChain("/ten", 10, tls_.URL("/file"));
  tls_.ClearRequests();
  auto refused = client_->Do(HttpRequest{.url = tls_.URL("/ten/0")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Get \"" + tls_.URL("/file") + "\": 跳转超过 10 次，已中断");
  EXPECT_EQ(tls_.Count("GET"), 10u);
  EXPECT_EQ(tls_.Count("GET", "/file"), 0u);
}

TEST_F(GuardedTlsTest, RedirectToHttpIsRefused) {
  FakeHttp plain;
  plain.Serve("/f", "plain");
  tls_.Redirect("/go", plain.URL("/f"));
  auto r = client_->Do(HttpRequest{.url = tls_.URL("/go")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Get \"" + plain.URL("/f") + "\": 重定向到不允许的地址: " + plain.URL("/f"));
  EXPECT_EQ(plain.Count(""), 0u);
}

TEST_F(GuardedTlsTest, FetchThroughGuardedClientDownloadsAfterRedirect) {
  tls_.Serve("/pack/mod.jar", "mod bytes");
  tls_.Redirect("/dl", "/pack/mod.jar");  // relative Location
  ScopedTempDir dir;
  Request req;
  req.URLs = {tls_.URL("/dl")};
  req.Dest = (dir.path() / "mods/mod.jar").string();
  req.Client = client_;
  Status st = Fetch({}, nullptr, req);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tls_.Count("GET", "/pack/mod.jar"), 1u);
}

// A proxy from the policy: names are checked before the proxy sees anything.
class GuardedProxyTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Make(std::vector<std::string> addrs,
                               std::function<bool(std::string_view)> known = nullptr) {
    return GuardedClient(
        std::move(known),
        GuardPolicy{.lookup = [this, addrs](std::stop_token, const std::string& host)
                        -> Result<std::vector<std::string>> {
                      lookups_.push_back(host);
                      return addrs;
                    },
                    .proxy_for = [this](const std::string&) { return proxy_.base(); }});
  }
  FakeHttp proxy_;
  std::vector<std::string> lookups_;
};

TEST_F(GuardedProxyTest, RefusesNonPublicTargetsBeforeTheProxySeesThem) {
  auto client = Make({"10.0.0.1"});
  struct Case {
    std::string url;
    std::string message;
  };
  const Case cases[] = {
      {"http://intranet/f", "已拒绝连接 intranet：这不是一个公网域名（只下载公网站点）"},
      {"http://nas.local/f", "已拒绝连接 nas.local：这是内网用的域名（只下载公网站点）"},
      {"http://Router.Home.Arpa./f",
       "已拒绝连接 router.home.arpa：这是内网用的域名（只下载公网站点）"},
      {"http://host.0x7f000001/f",
       "已拒绝连接 host.0x7f000001：这是 IP 地址的另一种写法（只下载公网站点）"},
      {"http://192.168.1.5/f", "已拒绝连接非公网地址 192.168.1.5（只下载公网站点）"},
      {"http://files.example.com/f",
       "站点 files.example.com 解析到非公网地址 10.0.0.1，已拒绝连接（只下载公网站点）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client->Do(HttpRequest{.url = c.url});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.message);
  }
  EXPECT_EQ(proxy_.Count(""), 0u);
}

TEST_F(GuardedProxyTest, PublicTargetGoesThroughTheProxy) {
  proxy_.Handle("*", "http://files.example.com./f",
                [](const auto&) { return Reply{.body = "via proxy"}; });
  auto client = Make({"93.184.216.34"});
  auto r = client->Do(HttpRequest{.url = "http://files.example.com./f"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(lookups_, std::vector<std::string>{"files.example.com"});
  ASSERT_EQ(proxy_.Count(""), 1u);
}

TEST_F(GuardedProxyTest, KnownHostSkipsResolution) {
  proxy_.Handle("*", "http://cdn.modrinth.com/f", [](const auto&) { return Reply{.body = "ok"}; });
  auto client =
      Make({"10.0.0.1"}, [](std::string_view host) { return host == "cdn.modrinth.com"; });
  auto r = client->Do(HttpRequest{.url = "http://cdn.modrinth.com/f"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(GuardedProxyTest, UnresolvableTargetIsRefused) {
  auto client = GuardedClient(
      nullptr,
      GuardPolicy{.lookup = [](std::stop_token,
                               const std::string& host) -> Result<std::vector<std::string>> {
                    return Errorf("no such host {}", host);
                  },
                  .proxy_for = [this](const std::string&) { return proxy_.base(); }});
  auto r = client->Do(HttpRequest{.url = "http://files.example.com/f"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("无法确认站点 files.example.com 的地址"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(proxy_.Count(""), 0u);
}

TEST_F(GuardedProxyTest, AProxyThatRefusesIsNamed) {
  testsupport::HeldSocket refusing(false, /*port=*/0, /*listening=*/false);
  const std::string proxy = "127.0.0.1:" + std::to_string(refusing.port());
  auto client = GuardedClient(
      nullptr, GuardPolicy{.lookup = [](std::stop_token,
                                        const std::string&) -> Result<std::vector<std::string>> {
                             return std::vector<std::string>{"93.184.216.34"};
                           },
                           .proxy_for = [&](const std::string&) { return "http://" + proxy; }});
  auto r = client->Do(HttpRequest{.url = "http://files.example.com/f"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("代理服务器 " + proxy + " 拒绝了连接："))
      << r.error().message();
}

}  // namespace
}  // namespace th::dl
