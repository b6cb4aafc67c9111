#include "web/auth.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <set>

#include "app/config.h"
#include "support/scoped_temp_dir.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/json.h"
#include "util/password.h"
#include "util/text.h"
#include "web/guard.h"
#include "web/http.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::WebTest;

Status SetConfig(bool lan, std::string hash) {
  auto r = app::UpdateConfig([&](app::Config& c) -> Status {
    c.listenLan = lan;
    c.accessPasswordHash = hash;
    return Ok();
  });
  if (!r) return r.error();
  return Ok();
}

TEST(CheckPassword, BcryptVariantsAndTheLegacyForm) {
  Result<std::string> hash = util::BcryptHash("秘密 pass");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(checkPassword(*hash, "秘密 pass"));
  EXPECT_FALSE(checkPassword(*hash, "秘密 pas"));
  // The same hash under the other bcrypt prefixes.
  for (std::string prefix : {"$2a$", "$2y$"}) {
    std::string other = prefix + hash->substr(4);
    EXPECT_TRUE(checkPassword(other, "秘密 pass")) << prefix;
  }
  EXPECT_FALSE(checkPassword("$2b$10$broken", "x"));

  std::string legacy = util::Sha256Hex("hunter2");
  EXPECT_TRUE(checkPassword(legacy, "hunter2"));
  EXPECT_FALSE(checkPassword(legacy, "hunter3"));
  EXPECT_FALSE(checkPassword(util::ToUpperASCII(legacy), "hunter2"));
  EXPECT_FALSE(checkPassword(legacy.substr(1), "hunter2"));

  EXPECT_FALSE(util::BcryptHash(std::string(73, 'x')));
  EXPECT_TRUE(util::BcryptHash(std::string(72, 'x')));
}

TEST(Sessions, ValueChangesOnlyWhenLANModeEndsOrThePasswordChanges) {
  Sessions s;
  app::Config cfg;
  std::string v0 = s.syncSession(cfg);
  EXPECT_EQ(v0.size(), 48u);
  EXPECT_EQ(v0.find_first_not_of("0123456789abcdef"), std::string::npos);

  cfg.accessPasswordHash = "h1";  // the first password keeps the value
  EXPECT_EQ(s.syncSession(cfg), v0);
  cfg.listenLan = true;  // LAN mode on keeps it too
  EXPECT_EQ(s.syncSession(cfg), v0);
  cfg.listenLan = false;  // LAN mode off: new value
  std::string v1 = s.syncSession(cfg);
  EXPECT_NE(v1, v0);
  cfg.listenLan = true;  // on again: no return to the old value
  EXPECT_EQ(s.syncSession(cfg), v1);
  cfg.accessPasswordHash = "h2";  // password changed
  std::string v2 = s.syncSession(cfg);
  EXPECT_NE(v2, v1);
  EXPECT_NE(v2, v0);
}

class LoginTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Options o;
    o.login_delay = std::chrono::milliseconds(300);
    o.clock = &clock_;
    o.machine_name = "Tarnhold-Box";
    registry_->Register(testing::SpyOp("instance.list", &spy_));
    registry_->Register(testing::SpyOp("instance.start", &spy_));
    StartWith(o);
  }
  // One login; the back-off of earlier wrong passwords has passed.
  httplib::Result Login(const std::string& body) {
    clock_.Advance(kLoginBackoffMax + std::chrono::seconds(1));
    auto cli = Client(false);
    return cli.Post("/api/login", body, "application/json");
  }
  static std::string Cookie(const httplib::Result& r) {
    std::string c = r->get_header_value("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  int ListWithCookie(const std::string& cookie) {
    auto cli = Client(false);
    return cli.Get("/api/instances", {{"Cookie", cookie}})->status;
  }

  util::FakeClock clock_{util::SysTime{} + std::chrono::hours(24 * 365 * 50)};
};

TEST_F(LoginTest, RightPasswordGivesTheSessionCookie) {
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  auto r = Login(R"({"password":"pw"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"data\":\"ok\"}\n");
  std::string set = r->get_header_value("Set-Cookie");
  EXPECT_TRUE(set.starts_with("vst_session=")) << set;
  EXPECT_NE(set.find("; Path=/"), std::string::npos);
  EXPECT_NE(set.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set.find("Expires"), std::string::npos);
  EXPECT_EQ(ListWithCookie(Cookie(r)), 200);
  EXPECT_EQ(ListWithCookie("vst_session=" + std::string(48, '0')), 401);
}

TEST_F(LoginTest, RefusalsWithTheirTexts) {
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {.name = "wrong", .body = R"({"password":"nope"})", .status = 401, .error = "密码错误"},
      {.name = "missing key is an empty password",
       .body = "{}",
       .status = 401,
       .error = "密码错误"},
      {.name = "too large",
       .body = R"({"password":")" + std::string(5000, 'a') + "\"}",
       .status = 413,
       .error = "请求太大"},
  };
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Login(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(Json::parse(r->body)["error"], c.error);
    EXPECT_FALSE(r->has_header("Set-Cookie"));
  }
  auto bad = Login("not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);

  ASSERT_TRUE(SetConfig(false, ""));
  auto none = Login(R"({"password":"pw"})");
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(Json::parse(none->body)["error"], "未启用远程访问");
}

TEST_F(LoginTest, SecondLoginFromTheSameAddressDuringTheDelayIs429) {
  ASSERT_TRUE(SetConfig(false, util::Sha256Hex("pw")));
  // Two wrong logins at once from 127.0.0.1: the one that holds the slot waits out its
  // delay; the other is refused at once. Repeated in the rare case that one ended
  // before the other began.
  std::multiset<int> statuses;
  std::string refused;
  for (int attempt = 0; attempt < 10 && !statuses.contains(429); ++attempt) {
    statuses.clear();
    auto a = std::async(std::launch::async, [&] { return Login(R"({"password":"x"})"); });
    auto b = std::async(std::launch::async, [&] { return Login(R"({"password":"y"})"); });
    for (auto* f : {&a, &b}) {
      auto r = f->get();
      ASSERT_TRUE(r);
      statuses.insert(r->status);
      if (r->status == 429) refused = r->body;
    }
  }
  EXPECT_EQ(statuses, (std::multiset<int>{401, 429}));
  EXPECT_EQ(Json::parse(refused)["error"], "请求太频繁，稍等几秒再试");
  // The slot is free again once the reply is written.
  EXPECT_EQ(Login(R"({"password":"pw"})")->status, 200);
}

TEST_F(LoginTest, LegacyHashIsUpgradedAndOlderCookiesEnd) {
  // A cookie issued under the legacy hash...
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  std::string old_cookie = Cookie(Login(R"({"password":"pw"})"));
  ASSERT_EQ(ListWithCookie(old_cookie), 200);
  ASSERT_TRUE(SetConfig(false, util::Sha256Hex("pw")));
  // ...already ends when the password hash changes.
  EXPECT_EQ(ListWithCookie(old_cookie), 401);
  std::string legacy_cookie = Cookie(Login(R"({"password":"pw"})"));

  std::string stored = app::GetConfig().accessPasswordHash;
  EXPECT_TRUE(stored.starts_with("$2b$10$")) << stored;
  EXPECT_TRUE(checkPassword(stored, "pw"));
  EXPECT_EQ(ListWithCookie(legacy_cookie), 200);
  // A second login keeps the hash and the session.
  EXPECT_EQ(Cookie(Login(R"({"password":"pw"})")), legacy_cookie);
  EXPECT_EQ(app::GetConfig().accessPasswordHash, stored);
}

TEST_F(LoginTest, TurningLANAccessOffEndsCookies) {
  ASSERT_TRUE(SetConfig(true, *util::BcryptHash("pw")));
  // In LAN mode the Host check is off; the loopback client logs in.
  std::string cookie = Cookie(Login(R"({"password":"pw"})"));
  EXPECT_EQ(ListWithCookie(cookie), 200);
  ASSERT_TRUE(SetConfig(false, app::GetConfig().accessPasswordHash));
  EXPECT_EQ(ListWithCookie(cookie), 401);
  ASSERT_TRUE(SetConfig(true, app::GetConfig().accessPasswordHash));
  EXPECT_EQ(ListWithCookie(cookie), 401);
}

TEST_F(LoginTest, TheGuardNotesTheCredentialThatLetARequestIn) {
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  const std::string cookie = Cookie(Login(R"({"password":"pw"})"));
  struct Case {
    std::string name;
    Headers headers;
    Credential credential;
    int status;
  };
  const Case cases[] = {
      {"token", {{"X-Token", kToken}}, Credential::kToken, 404},
      {"session", {{"Cookie", cookie}}, Credential::kSession, 404},
      {"wrong token", {{"X-Token", std::string(32, '0')}}, Credential::kNone, 401},
      {"none", {}, Credential::kNone, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "GET";
    req.target = req.path = "/api/nothing-here";
    req.remote_addr = "127.0.0.1";
    req.headers = c.headers;
    req.headers.emplace("Host", "127.0.0.1");
    Response res;
    server_->Dispatch(req, res);
    EXPECT_EQ(req.credential, c.credential);
    EXPECT_EQ(res.status, c.status);
  }
}

TEST_F(LoginTest, TheGuardNotesTheMCPTokenOnlyOnTheEndpointFromThisComputer) {
  // LAN mode, so that a peer of the LAN reaches the endpoint's path at all.
  ASSERT_TRUE(SetConfig(true, *util::BcryptHash("pw")));
  StopServer();
  Options o;
  o.withMCP = true;
  o.mcpEndpoint = [](Exchange& ex) { ex.res.status = 204; };
  o.mcpToken = [](std::string_view authorization) { return authorization == "Bearer mcp"; };
  StartWith(o);
  struct Case {
    std::string name;
    std::string path;
    std::string peer;
    std::string authorization;
    Credential credential;
  };
  const Case cases[] = {
      {"the MCP token", "/mcp", "127.0.0.1", "Bearer mcp", Credential::kMCPToken},
      {"another token", "/mcp", "127.0.0.1", "Bearer other", Credential::kNone},
      {"the MCP token elsewhere", "/api/nothing-here", "127.0.0.1", "Bearer mcp",
       Credential::kNone},
      {"the MCP token from the LAN", "/mcp", "192.168.1.20", "Bearer mcp", Credential::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = "POST";
    req.target = req.path = c.path;
    req.remote_addr = c.peer;
    req.headers = {{"Host", "127.0.0.1"}, {"Authorization", c.authorization}};
    Response res;
    server_->Dispatch(req, res);
    EXPECT_EQ(req.credential, c.credential);
  }
}

TEST_F(LoginTest, CookieWritesOnlyFromThePagesOwnOrigin) {
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  const std::string cookie = Cookie(Login(R"({"password":"pw"})"));
  const std::string own = "http://127.0.0.1:" + std::to_string(served_->port);
  struct Case {
    std::string name;
    bool token;
    httplib::Headers headers;
    std::string type;
    int status;
  };
  std::vector<Case> cases = {
      {"cookie, foreign Origin",
       false,
       {{"Origin", "http://evil.example"}},
       "application/json",
       403},
      {"cookie, own Origin", false, {{"Origin", own}}, "text/plain", 200},
      {"cookie, Origin null", false, {{"Origin", "null"}}, "application/json", 403},
      {"cookie, no Origin, text/plain", false, {}, "text/plain", 403},
      {"cookie, no Origin, JSON", false, {}, "application/json; charset=utf-8", 200},
      {"cookie, same-origin fetch", false, {{"Sec-Fetch-Site", "same-origin"}}, "text/plain", 200},
      {"cookie, cross-site fetch",
       false,
       {{"Sec-Fetch-Site", "cross-site"}},
       "application/json",
       403},
      {"token, foreign Origin", true, {{"Origin", "http://evil.example"}}, "text/plain", 200},
      {"cookie, own Origin and another",
       false,
       {{"Origin", own}, {"Origin", "http://evil.example"}},
       "application/json",
       403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    auto cli = Client(c.token);
    httplib::Headers headers = c.headers;
    headers.emplace("Cookie", cookie);
    auto r = cli.Post("/api/instances/s/start", headers, "{}", c.type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(spy_.Calls().size(), c.status == 200 ? 1u : 0u);
  }
  // Reading needs no origin.
  auto cli = Client(false);
  auto r = cli.Get("/api/instances", {{"Cookie", cookie}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(r->status, 200);
}

TEST_F(LoginTest, ALANLoginIsRememberedInTheDataFolder) {
  const std::string lan = testing::LANAddress();
  if (lan.empty()) GTEST_SKIP() << "this computer has no LAN address";
  ASSERT_TRUE(SetConfig(true, *util::BcryptHash("pw")));
  httplib::Client cli(lan, served_->port);
  auto wrong = cli.Post("/api/login", R"({"password":"nope"})", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(std::filesystem::exists(KnownLoginsFile()));
  clock_.Advance(kLoginBackoffMax + std::chrono::seconds(1));
  auto r = cli.Post("/api/login", R"({"password":"pw"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(KnownLoginsFile(), dir_.path() / "data" / "known_logins.json");
  Result<std::string> text = util::ReadFile(KnownLoginsFile());
  ASSERT_TRUE(text);
  EXPECT_EQ(Json::parse(*text)["addresses"], Json::array({lan}));
}

TEST_F(LoginTest, OnlyThePagesOwnJSONLoginIsChecked) {
  ASSERT_TRUE(SetConfig(false, *util::BcryptHash("pw")));
  const std::string own = "http://127.0.0.1:" + std::to_string(served_->port);
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string type;
    int status;
  };
  std::vector<Case> cases = {
      {"foreign Origin, text/plain", {{"Origin", "http://evil.com"}}, "text/plain", 403},
      {"foreign Origin, JSON", {{"Origin", "http://evil.com"}}, "application/json", 403},
      {"own Origin, text/plain", {{"Origin", own}}, "text/plain", 403},
      {"no Origin, form", {}, "application/x-www-form-urlencoded", 403},
      {"two Origins", {{"Origin", own}, {"Origin", "http://evil.com"}}, "application/json", 403},
      {"two types", {{"Content-Type", "text/plain"}}, "application/json", 403},
      {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}}, "application/json", 403},
      {"own Origin, JSON", {{"Origin", own}}, "application/json; charset=utf-8", 200},
      {"no Origin, JSON", {}, "application/json", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.Advance(kLoginBackoffMax + std::chrono::seconds(1));
    auto r = Client(false).Post("/api/login", c.headers, R"({"password":"pw"})", c.type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->has_header("Set-Cookie"), c.status == 200);
    if (c.status == 403) EXPECT_EQ(Json::parse(r->body)["error"], "拒绝了来自其他网页的请求");
  }
}

TEST_F(LoginTest, HostIsJudgedAsSentAndInLANModeMustNameThisComputer) {
  auto status = [&](const std::string& host) {
    auto cli = Client();
    return cli.Get("/api/instances", {{"Host", host}})->status;
  };
  ASSERT_TRUE(SetConfig(false, ""));
  EXPECT_EQ(status("127.0.0.1%00.evil"), 403);
  EXPECT_EQ(status("127.0.0.1%2e"), 403);
  EXPECT_EQ(status("127.0.0.1"), 200);
  ASSERT_TRUE(SetConfig(true, *util::BcryptHash("pw")));
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"192.168.1.20:27333", 200},
                                         {"[fe80::1]:27333", 200},
                                         {"localhost", 200},
                                         {"tarnhold-box:27333", 200},
                                         {"evil.example:27333", 403},
                                         {"192.168.1.20.nip.io", 403},
                                         {"127.0.0.1%00.evil", 403}}) {
    EXPECT_EQ(status(c.host), c.status) << c.host;
  }
}

}  // namespace
}  // namespace th::web
