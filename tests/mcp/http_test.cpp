// The MCP endpoint mounted in the real HTTP server, over a port on 127.0.0.1: what an
// outside tool meets, a hang-up that ends a waiting proposal_status, bodies that trickle
// in beside a complete one or past their time, and calls near and past the front's cap.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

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
#include "web/front_fixture.h"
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
    Serve();
  }
  // (Re)starts the server with the endpoint mounted.
  void Serve(web::FrontOptions front = {}, std::chrono::milliseconds body_time = kBodyTime) {
    StopServer();
    web::Options o;
    Mount(o, svc_, body_time);
    StartWith(std::move(o), std::move(front));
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

constexpr std::string_view kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The head of a call to the endpoint with that Authorization value and body length.
std::string CallHead(std::string_view authorization, size_t length) {
  return fmt::format(
      "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      authorization, length);
}

// One ping over a connection of its own with that Authorization value: the reply's head
// and body (both "" when the connection closed without one).
std::pair<std::string, std::string> RawPing(int port, const std::string& authorization) {
  web::testing::RawClient c(port);
  c.Send(CallHead(authorization, kPing.size()) + std::string(kPing));
  return c.ReadResponse();
}

// What an MCP client makes of a reply: "answered" (200 with a result), "come back" (503
// with Retry-After and a JSON-RPC error), or else the reply's status line.
std::string Outcome(const std::pair<std::string, std::string>& reply) {
  const auto& [head, body] = reply;
  auto json = util::ParseOrderedJSON(body);
  if (head.starts_with("HTTP/1.1 200 ") && json && json->contains("result")) return "answered";
  if (head.starts_with("HTTP/1.1 503 ") && head.find("\r\nRetry-After: ") != std::string::npos &&
      json && json->contains("error") && (*json)["error"].contains("code")) {
    return "come back";
  }
  return head.substr(0, head.find("\r\n"));
}

TEST_F(McpHttpTest, PastAFullCapTheTokenIsAnsweredAndOtherCallsAreToldInJSONToComeBack) {
  web::FrontOptions front;
  front.max_connections = 8;
  front.credential_room = 2;
  front.stuck_grace = std::chrono::hours(1);  // none of the silent ones gives way
  Serve(front);
  std::vector<std::unique_ptr<web::testing::RawClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<web::testing::RawClient>(served_->port));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return OpenConnections() == 8; }));
  struct Case {
    std::string name;
    std::string authorization;
    std::string outcome;
  } cases[] = {
      {"the MCP token", "Bearer " + token_, "answered"},
      {"another token", "Bearer " + std::string(64, 'f'), "come back"},
      {"no token", "", "come back"},
      {"the API token", std::string("Bearer ") + kToken, "come back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Outcome(RawPing(served_->port, c.authorization)), c.outcome) << i;
      // Each goes before the next comes: the room past the cap holds two.
      ASSERT_TRUE(testsupport::Eventually([&] { return OpenConnections() == 8; }));
    }
  }
  // Anything else is told in plain text, as before.
  web::testing::RawClient page(served_->port);
  page.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string got = page.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got.substr(0, 40);
  EXPECT_NE(got.find("text/plain"), std::string::npos) << got;
}

TEST_F(McpHttpTest, CallsWithTheTokenAreAnsweredThroughABurstOfSilentConnections) {
  // The real cap, and silent connections that never give way (a new connection has the
  // grace for its first bytes; here the grace is long).
  web::FrontOptions front;
  front.stuck_grace = std::chrono::hours(1);
  Serve(front);
  // Past the cap, the room past it and the closing eighth. Both ends of every connection
  // are this process's (Listen has raised the limit as far as the system lets it).
  constexpr int kBurst = 1500;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * kBurst + 400) GTEST_SKIP() << "too few descriptors allowed";
  std::vector<std::unique_ptr<web::testing::RawClient>> burst;
  std::atomic<bool> burst_done = false;
  std::thread opener([&] {
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(std::make_unique<web::testing::RawClient>(served_->port));
    }
    burst_done = true;
  });
  // Calls while the burst comes, and then while it holds the cap.
  std::vector<std::string> outcomes;
  auto call = [&] { outcomes.push_back(Outcome(RawPing(served_->port, "Bearer " + token_))); };
  while (!burst_done) call();
  opener.join();
  ASSERT_TRUE(testsupport::Eventually([&] { return OpenConnections() >= 1024; }));
  for (int i = 0; i < 20; ++i) call();
  std::vector<std::string> failed;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i] != "answered" && outcomes[i] != "come back") {
      failed.push_back(fmt::format("{}: {}", i, outcomes[i].empty() ? "(no reply)" : outcomes[i]));
    }
  }
  EXPECT_EQ(failed.size(), 0u) << "of " << outcomes.size() << " calls, first "
                               << (failed.empty() ? "" : failed.front());
  EXPECT_TRUE(testsupport::Eventually([&] { return OpenConnections() <= 1024 + 64; }));
}

TEST_F(McpHttpTest, ABodyWithTheTokenDoesNotGiveWayNearTheCap) {
  web::FrontOptions front;
  front.max_connections = 8;
  front.stuck_grace = std::chrono::milliseconds(0);  // every wait of the body is past it
  Serve(front);
  web::testing::RawClient body(served_->port);
  body.Send(CallHead("Bearer " + token_, kPing.size()) + std::string(kPing.substr(0, 10)));
  ASSERT_TRUE(testsupport::Eventually([] { return ArrivingBodyBytes() >= 10; }));
  // Event streams fill the cap beside it (busy, they never give way), and newcomers come,
  // each of which takes the slot of one that may give way.
  std::vector<std::unique_ptr<web::testing::RawClient>> held;
  for (int i = 0; i < 7; ++i) {
    held.push_back(std::make_unique<web::testing::RawClient>(served_->port));
    held.back()->Send(fmt::format(
        "GET /api/mcp/events HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n\r\n", kToken));
    ASSERT_TRUE(held.back()->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 ")) << i;
  }
  for (int i = 0; i < 5; ++i) {
    web::testing::RawClient newcomer(served_->port);
    newcomer.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(newcomer.HeardBack()) << i;
  }
  body.Send(kPing.substr(10));
  EXPECT_EQ(Outcome(body.ReadResponse()), "answered");
}

TEST_F(McpHttpTest, ABodyTrickledWithinThePaceIsCutAtTheWholeBodyTime) {
  Serve({}, std::chrono::milliseconds(300));
  web::testing::RawClient c(served_->port);
  ASSERT_TRUE(c.Send(CallHead("Bearer " + token_, 1000000)));
  // A hundred bytes every 20 ms, five times the pace floor, for ten seconds at most.
  const std::string got = web::testing::TrickleUntilAnswered(c, std::string(100, ' '),
                                                             std::chrono::milliseconds(20), 500);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got.substr(0, 80);
  const std::string text = c.ReadResponse().second;
  auto json = util::ParseOrderedJSON(text);
  ASSERT_TRUE(json) << text;
  EXPECT_EQ((*json)["error"]["code"], -32700);
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_TRUE(testsupport::Eventually([] { return ArrivingBodyBytes() == 0; }));
}

}  // namespace
}  // namespace th::mcp
