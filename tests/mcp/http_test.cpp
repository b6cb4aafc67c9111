// The MCP endpoint mounted in the real HTTP server, over a port on 127.0.0.1: what an
// outside tool meets, a hang-up that ends a waiting proposal_status, and bodies that
// trickle in beside a complete one.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "mcp/endpoint.h"
#include "mcp/memory_keys.h"
#include "mcp/service.h"
#include "mcp/web.h"
#include "ops/demo_ops.h"
#include "support/eventually.h"
#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::mcp {
namespace {

class McpHttpTest : public web::testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    ops::testing::RegisterDemo(registry_.get(), &seen_);
    svc_ = New(Options{.reg = registry_.get(), .dir = DataDir(dir_.path()), .keys = keys_});
    ASSERT_TRUE(svc_->SetEnabled(true).ok());
    token_ = keys_->Value(kTokenName);
    web::Options o;
    o.withMCP = true;
    o.mcp = PendingFeed(svc_);
    o.mcpEndpoint = EndpointHandler(svc_);
    StartWith(std::move(o));
  }

  httplib::Result Post(const std::string& body, httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", served_->port);
    c.set_read_timeout(10, 0);
    if (!headers.count("Authorization")) headers.emplace("Authorization", "Bearer " + token_);
    return c.Post("/mcp", headers, body, "application/json");
  }
  static OrderedJson JSON(const httplib::Result& r) {
    auto j = util::ParseOrderedJSON(r->body);
    EXPECT_TRUE(j.ok()) << r->body;
    return j ? *j : OrderedJson();
  }

  ops::testing::Seen seen_;
  std::shared_ptr<testing::MemoryKeys> keys_ = std::make_shared<testing::MemoryKeys>();
  std::shared_ptr<Service> svc_;
  std::string token_;
};

TEST_F(McpHttpTest, HandshakeThenTools) {
  auto init = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"t"}}})");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(init->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(init->get_header_value("Cache-Control"), "no-store");
  const std::string session = init->get_header_value("Mcp-Session-Id");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(JSON(init)["result"]["protocolVersion"], "2025-06-18");

  auto list =
      Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", {{"Mcp-Session-Id", session}});
  ASSERT_TRUE(list);
  OrderedJson tools = JSON(list)["result"]["tools"];
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.back()["name"], "proposal_status");
  EXPECT_TRUE(tools.front().contains("title")) << "the session's version has titles";

  auto note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->status, 202);
  EXPECT_TRUE(note->body.empty());
}

TEST_F(McpHttpTest, RefusalsOverTheWire) {
  httplib::Client c("127.0.0.1", served_->port);
  for (const char* method : {"GET", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/mcp";
    auto r = c.send(req);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    EXPECT_EQ(r->get_header_value("Allow"), "POST");
    EXPECT_EQ(JSON(r)["error"]["code"], -32600);
  }
  auto origin =
      Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(origin);
  EXPECT_EQ(origin->status, 403);
  EXPECT_EQ(JSON(origin)["error"]["code"], -31003);

  auto wrong = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                    {{"Authorization", "Bearer " + std::string(64, 'f')}});
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_EQ(wrong->get_header_value("WWW-Authenticate"), "Bearer realm=\"Tarnhold MCP\"");

  auto big = Post(std::string(kMaxBody + 1, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);

  ASSERT_TRUE(svc_->SetEnabled(false).ok());
  auto off = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Authorization", ""}});
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 403);
  EXPECT_EQ(JSON(off)["error"]["code"], -31001);
}

TEST_F(McpHttpTest, AHangUpEndsAWaitingStatusCall) {
  auto made = Post(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"demo_start","arguments":{"inst":"s1"}}})");
  ASSERT_TRUE(made);
  const std::string text = JSON(made)["result"]["content"][0]["text"];
  const std::string id = text.substr(text.find("p_"), 14);

  // The client gives up after a second; the server must not hold the request for 30 s.
  httplib::Client c("127.0.0.1", served_->port);
  c.set_read_timeout(1, 0);
  auto r = c.Post(
      "/mcp", {{"Authorization", "Bearer " + token_}},
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"proposal_status","arguments":{"id":")" +
          id + R"(","wait":30}}})",
      "application/json");
  EXPECT_FALSE(r) << "the client timed out";
  EXPECT_TRUE(AllConnectionsClose()) << "the waiting call ended when the client went away";
}

TEST_F(McpHttpTest, TricklingBodiesKeepNoCompleteRequestWaiting) {
  // More large bodies than there are turns to decode, arriving a little at a time (well
  // above the pace floor), once the endpoint has begun to read every one of them.
  std::vector<std::unique_ptr<web::testing::RawClient>> slow;
  for (int i = 0; i < kMaxParses; ++i) {
    slow.push_back(std::make_unique<web::testing::RawClient>(served_->port));
    slow.back()->Send(
        fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 8000000\r\n\r\n",
                    token_));
    slow.back()->Send(std::string(1024, ' '));
  }
  ASSERT_TRUE(testsupport::Eventually([] { return ArrivingBodyBytes() >= kMaxParses * 1024; }));
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    while (!done) {
      for (auto& c : slow) c->Send(std::string(256, ' '));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto r = Post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  done = true;
  trickle.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  for (auto& c : slow) EXPECT_EQ(c->ReadSome(std::chrono::milliseconds(0)), "") << "still arriving";
}

}  // namespace
}  // namespace th::mcp
