/*
 * Tests the method-and-path router directly. Each handler records which pattern it was added
 * under. Match returns either a handler or the list of allowed methods, and the test turns the
 * result into the pattern text, "405 ..." or "404" to compare with a table. A separate test covers
 * the percent decoder used for path values.
 */
#include "web/router.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "web/exchange.h"
#include "web/http.h"

namespace th::web {
namespace {

TEST(Router, MostSpecificPatternWins) {
  Router r;
  std::vector<std::string> hit;
  auto add = [&](const std::string& p) {
    ASSERT_TRUE(r.Add(p, [&hit, p](Exchange&) { hit.push_back(p); }));
  };
  add("GET /");
  add("GET /fonts/");
  add("GET /api/tasks/{id}");
  add("GET /api/tasks/list");
  add("POST /api/instances/{name}/start");
  add("DELETE /api/instances/{name}");
  struct Case {
    std::string method, path, want;  // want: the pattern, or "405 ..." / "404"
    std::string value = "";          // the path value name=... or id=...
  };
  // Worked cases: "/fonts" has no trailing slash, so only "GET /" takes it. HEAD is served by the
  // GET route, and "/api/tasks/list" beats "{id}". "%2F" is decoded after matching, so "a/b" stays
  // one value. An empty segment does not fill {name}. The catch-all adds GET HEAD to every 405.
  std::vector<Case> cases = {
      {.method = "GET", .path = "/", .want = "GET /"},
      {.method = "GET", .path = "/index.html", .want = "GET /"},
      {.method = "GET", .path = "/fonts/a.woff2", .want = "GET /fonts/"},
      {.method = "GET", .path = "/fonts/", .want = "GET /fonts/"},
      {.method = "GET", .path = "/fonts", .want = "GET /"},
      {.method = "HEAD", .path = "/fonts/x", .want = "GET /fonts/"},
      {.method = "GET", .path = "/api/tasks/t1", .want = "GET /api/tasks/{id}", .value = "t1"},
      {.method = "GET", .path = "/api/tasks/list", .want = "GET /api/tasks/list"},
      {.method = "GET", .path = "/api/tasks/t1/x", .want = "GET /"},
      {.method = "POST",
       .path = "/api/instances/%E6%88%91%20a/start",
       .want = "POST /api/instances/{name}/start",
       .value = "我 a"},
      {.method = "POST",
       .path = "/api/instances/a%2Fb/start",
       .want = "POST /api/instances/{name}/start",
       .value = "a/b"},
      {.method = "POST", .path = "/api/instances//start", .want = "405 GET HEAD"},
      {.method = "PUT", .path = "/api/instances/x", .want = "405 DELETE GET HEAD"},
      {.method = "POST", .path = "/nothing", .want = "405 GET HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    hit.clear();
    Router::Found f = r.Match(c.method, c.path);
    std::string got;
    if (f.handler != nullptr) {
      Request req;
      Response res;
      // A default request and response are enough, because the handlers only record their pattern.
      Exchange ex(req, res, {});
      (*f.handler)(ex);
      ASSERT_EQ(hit.size(), 1u);
      got = hit[0];
    } else {
      // No handler and an empty allow list means no route knows the path (404); otherwise the
      // allowed methods follow, e.g. "405 GET HEAD".
      got = f.allow.empty() ? "404" : "405";
      for (const auto& m : f.allow) got += " " + m;
    }
    EXPECT_EQ(got, c.want);
    // Only cases with a path value check it, through the first entry of values.
    if (!c.value.empty()) {
      ASSERT_FALSE(f.values.empty());
      EXPECT_EQ(f.values.begin()->second, c.value);
    }
  }
}

// Without "GET /" nothing catches an unknown path, so the answer is 404 with no allowed methods
// rather than 405.
TEST(Router, NoRouteForMethodOrPathIs404WithoutGetRoot) {
  Router r;
  ASSERT_TRUE(r.Add("GET /api/x", [](Exchange&) {}));
  EXPECT_EQ(r.Match("GET", "/api/y").handler, nullptr);
  EXPECT_TRUE(r.Match("GET", "/api/y").allow.empty());
}

// A repeated pattern, one without a method and a path not starting with "/" are refused, leaving
// only the first pattern.
TEST(Router, RefusesMalformedAndRepeatedPatterns) {
  Router r;
  EXPECT_TRUE(r.Add("GET /a/{id}", [](Exchange&) {}));
  EXPECT_FALSE(r.Add("GET /a/{id}", [](Exchange&) {}));
  EXPECT_FALSE(r.Add("/a", [](Exchange&) {}));
  EXPECT_FALSE(r.Add("GET a", [](Exchange&) {}));
  EXPECT_EQ(r.size(), 1u);
}

// '+' stays as it is rather than becoming a space, and a lone '%' or an escape with non-hex or too
// few digits is kept literally.
TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnes) {
  EXPECT_EQ(PercentDecode("%E4%B8%AD+x"), "中+x");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace th::web
