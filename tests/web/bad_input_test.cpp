// Bytes that are not UTF-8, sent to every route of the table: each is refused with 400,
// no operation sees them, and the server keeps serving.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>

#include "util/json.h"
#include "util/text.h"
#include "web/call.h"
#include "web/server.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::PathOf;
using testing::WebTest;

struct Sent {
  std::string method, target, body;
};

class BadInputTest : public WebTest {
 protected:
  httplib::Result Send(const Sent& s) { return WebTest::Send(s.method, s.target, s.body); }

  // The request is refused with 400 and the one message, and no operation ran.
  void ExpectRefused(const Sent& s) {
    SCOPED_TRACE(s.method + " " + s.target);
    spy_.Clear();
    auto r = Send(s);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_EQ(r->status, 400) << r->body;
    if (s.target.starts_with("/api/")) {
      auto j = Json::parse(r->body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r->body;
      EXPECT_EQ(j["error"], kBadUTF8);
    } else {
      EXPECT_NE(r->body.find(kBadUTF8), std::string::npos) << r->body;
    }
    EXPECT_TRUE(spy_.Calls().empty());
  }

};

TEST_F(BadInputTest, PathValuesAndQueriesThatAreNotUTF8AreRefusedOnEveryRoute) {
  StartWithEveryOperation();
  // 61 of its own and 44 of the feature groups (no assistant, no MCP service).
  ASSERT_EQ(patterns_.size(), 105u);
  for (const std::string& p : patterns_) {
    auto [method, path] = Split(p);
    if (path.find('{') != std::string::npos) {
      ExpectRefused({method, PathOf(path, "%FF"), ""});
      ExpectRefused({method, PathOf(path, "ok%C3"), ""});  // a sequence cut short
    }
    ExpectRefused({method, PathOf(path, "s") + "?q=%ED%A0%80", ""});  // an encoded surrogate
    ExpectRefused({method, PathOf(path, "s") + "?%FE=1", ""});
  }
  // The server is still there.
  auto r = Send({"GET", "/api/instances", ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(BadInputTest, BodiesThatAreNotUTF8NeverReachAnOperation) {
  StartWithEveryOperation();
  const std::string body = "{\"label\":\"\xff\",\"file\":\"a\xc3\",\"cmd\":\"\xe6\x88\"}";
  std::set<std::string> refused;
  for (const std::string& p : patterns_) {
    auto [method, path] = Split(p);
    if (method == "GET") continue;
    SCOPED_TRACE(p);
    spy_.Clear();
    auto r = Send({method, PathOf(path, "s"), body});
    ASSERT_TRUE(r) << "no answer";
    // Routes that read the body refuse it; the others run without it (or refuse the
    // request for a reason of their own, such as a missing query value).
    if (r->status == 400) {
      auto j = Json::parse(r->body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << r->body;
      if (j["error"] == kBadUTF8) refused.insert(p);
      EXPECT_TRUE(spy_.Calls().empty());
    } else {
      EXPECT_EQ(r->status, 200) << r->body;
    }
    for (const auto& call : spy_.Calls()) {
      // Neither the bytes nor a mended form of them (U+FFFD) reached the operation.
      EXPECT_TRUE(util::ValidUTF8(call.args)) << call.op;
      EXPECT_EQ(call.args.find("\xEF\xBF\xBD"), std::string::npos) << call.op;
    }
  }
  // Whole bodies, bodies read for one key, and the route whose operation the body names.
  for (const char* p :
       {"PUT /api/config", "POST /api/instances/{name}/command",
        "POST /api/instances/{name}/backups", "POST /api/instances/{name}/backups/restore",
        "POST /api/instances/{name}/resources/install", "POST /api/instances/{name}/players",
        "POST /api/login"}) {
    EXPECT_TRUE(refused.count(p)) << p;
  }
}

}  // namespace
}  // namespace th::web
