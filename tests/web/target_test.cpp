// The request target: only origin form reaches a handler, and no spelling of a path gets
// past the login that its route needs.
#include "web/target.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::PathOf;
using testing::RawClient;
using testing::WebTest;

TEST(AcceptableTarget, OnlyOriginFormWithoutASecondSpelling) {
  struct Case {
    std::string method, target;
    bool ok;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/api/instances", true},
      {"GET", "/api/instances?token=x&a=/../b", true},  // the query is not a path
      {"GET", "/fonts/", true},
      {"GET", "/api/instances/%E4%B8%AD%20x", true},
      {"GET", "/%61pi/instances", true},  // the router decodes it to the same route
      {"OPTIONS", "*", true},
      {"GET", "*", false},
      {"GET", "", false},
      {"GET", "api/instances", false},
      {"GET", "http://127.0.0.1:27333/api/instances", false},
      {"GET", "//api/instances", false},
      {"GET", "/api//instances", false},
      {"GET", "/./api/instances", false},
      {"GET", "/api/../api/instances", false},
      {"GET", "/api/instances/..", false},
      {"GET", "/api/%2e%2E/x", false},
      {"GET", "/api%2Finstances", false},
      {"GET", "/api%2finstances", false},
      {"GET", "/api%5Cinstances", false},
      {"GET", "/api/%00", false},
      {"GET", "/api/%zz", false},
      {"GET", "/api/%4", false},
      {"GET", "/api/instances#x", false},
      {"GET", std::string("/api/\0x", 7), false},
      {"GET", "/api/\x15x", false},
      {"GET", "/api/in stances", false},
      {"GET", "/api/\x7f", false},
      {"GET", "/api/instances?q=\t", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AcceptableTarget(c.method, c.target), c.ok) << c.method << " " << c.target;
  }
}

// Every route of the table, asked in every spelling of its path without any credential,
// gives no data and runs no operation: what needs the login is refused, whatever the
// spelling, and the odd spellings never reach a route at all.
class SpellingTest : public WebTest {
 protected:
  struct Reply {
    int status = 0;
    std::string body;
  };
  Reply Raw(const std::string& method, const std::string& target) {
    RawClient c(served_->port);
    EXPECT_TRUE(c.connected());
    c.Send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
           std::to_string(served_->port) + "\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    auto [head, body] = c.ReadResponse();
    Reply r;
    if (head.starts_with("HTTP/1.1 ")) r.status = std::stoi(head.substr(9, 3));
    r.body = body;
    return r;
  }
};

TEST_F(SpellingTest, NoSpellingOfAPathGetsPastTheLogin) {
  StartWithEveryOperation();
  const std::string origin = "http://127.0.0.1:" + std::to_string(served_->port);
  int routes_with_login = 0;
  for (const std::string& p : patterns_) {
    auto [method, path] = Split(p);
    const std::string canonical = PathOf(path, "s");
    const bool is_public = p == "GET /" || p == "GET /fonts/" || p == "GET /bg/{name}" ||
                           p == "POST /api/login" || path == "/mcp";
    struct Spelling {
      std::string target;
      std::vector<int> statuses;  // what may come back
    };
    std::vector<Spelling> spellings = {
        {canonical.substr(1), {400}},
        {"/" + canonical, {400}},
        {"/." + canonical, {400}},
        {"/x/.." + canonical, {400}},
        {origin + canonical, {400}},
    };
    if (size_t slash = canonical.find('/', 1); slash != std::string::npos) {
      spellings.push_back({canonical.substr(0, slash) + "%2F" + canonical.substr(slash + 1), {400}});
    }
    if (!is_public) {
      ++routes_with_login;
      spellings.push_back({canonical, {401}});
      // A letter written as its escape names the same route, and needs the same login.
      spellings.push_back({"/%" + fmt::format("{:02X}", int(canonical[1])) + canonical.substr(2), {401}});
    }
    for (const Spelling& s : spellings) {
      SCOPED_TRACE(method + " " + s.target);
      spy_.Clear();
      Reply r = Raw(method, s.target);
      EXPECT_NE(std::find(s.statuses.begin(), s.statuses.end(), r.status), s.statuses.end())
          << r.status << " " << r.body;
      EXPECT_EQ(r.body.find("\"ok\":true"), std::string::npos) << r.body;
      EXPECT_TRUE(spy_.Calls().empty());
    }
  }
  EXPECT_GT(routes_with_login, 50);
  // Paths under /api/ that name no route need the login too, so a stranger learns nothing.
  EXPECT_EQ(Raw("GET", "/api/no-such-route").status, 401);
  EXPECT_EQ(Raw("PATCH", "/api/instances").status, 401);
  // With the token, the same route answers.
  Reply ok = Raw("GET", "/api/instances?token=" + std::string(kToken));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
}  // namespace th::web
