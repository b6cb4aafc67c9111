/*
 * Tests the server's checks and answers through a real HTTP client. Covered are the Host check,
 * where the token may come from, and how callers are classified on this computer and from the LAN.
 * Also covered are 405 with Allow, HEAD, the JSON envelope for results and errors, how a body
 * becomes operation arguments, and the body size limit. ServerTest registers failing operations of
 * each error shape, then starts the server with spies for five operations. The last two tests use
 * the plain fixture: one checks that an operation's stop token fires when the client goes away,
 * the other that a shared result text goes out whole.
 */
#include "web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <thread>

#include "ops/error.h"
#include "util/json.h"
#include "web/exchange.h"
#include "web/http.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::Body;
using testing::WebTest;

class ServerTest : public WebTest {
 protected:
  // The failing operations are registered first; StartServer then adds spies for the five named
  // operations the tests reach through routes.
  void SetUp() override {
    WebTest::SetUp();
    // Errors of every shape for the envelope tests.
    auto failing = [](std::string name, th::Error err) {
      ops::Op op;
      op.Name = std::move(name);
      op.Title = "失败";
      op.Run = [err](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output {
        return err;
      };
      return op;
    };
    // An error without a code comes out as 400, as the envelope test shows. Errorf gives its own
    // code, and Wrap keeps the inner error's hint under a new code.
    registry_->Register(failing("test.plain", th::Error("没有代码的错误")));
    registry_->Register(failing("test.conflict", ops::Errorf(409, "正在运行")));
    th::Error hinted = th::Error("整合包读不出来").WithHint("换一个文件试试");
    registry_->Register(failing("test.hint", ops::Wrap(502, hinted)));
    registry_->Register(failing("test.forbidden", ops::Errorf(403, "不允许")));
    StartServer({"instance.list", "instance.command", "host.openpath", "app.info",
                 "instance.settings.set"});
  }
};

TEST_F(ServerTest, HostCheckWhileLANModeIsOff) {
  struct Case {
    std::string host;
    int status;
  };
  std::string port = std::to_string(served_->port);
  std::vector<Case> cases = {
      {.host = "127.0.0.1:" + port, .status = 200},
      {.host = "localhost:" + port, .status = 200},
      {.host = "[::1]:" + port, .status = 200},
      {.host = "localhost", .status = 200},
      {.host = "evil", .status = 403},
      {.host = "evil.example:" + port, .status = 403},
      {.host = "LOCALHOST:" + port, .status = 403},
      {.host = "127.0.0.1.:" + port, .status = 403},
      {.host = "192.168.1.10:" + port, .status = 403},
      // Userinfo, a port that is no number, anything a URL parser might read elsewhere.
      {.host = "127.0.0.1:" + port + "@evil.com", .status = 403},
      {.host = "127.0.0.1:" + port + ".evil.com", .status = 403},
      {.host = "127.0.0.1:" + port + "/x", .status = 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto cli = Client();
    // The Host header given here is sent in place of the one the client would make up.
    auto r = cli.Get("/api/instances", {{"Host", c.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r->body, "forbidden host\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, TokenSourcesAndRefusals) {
  struct Case {
    std::string name;
    httplib::Headers headers;
    std::string query;
    int status;
  };
  // The header is read first, and only an empty one falls back to the query. A wrong non-empty
  // header is therefore refused even when the query holds the right token. Another 32-character
  // token and a stray cookie value are refused too.
  std::vector<Case> cases = {
      {.name = "header", .headers = {{"X-Token", kToken}}, .status = 200},
      {.name = "query", .query = std::string("?token=") + kToken, .status = 200},
      {.name = "empty header falls back to query",
       .headers = {{"X-Token", ""}},
       .query = std::string("?token=") + kToken,
       .status = 200},
      {.name = "wrong header wins over right query",
       .headers = {{"X-Token", "wrong"}},
       .query = std::string("?token=") + kToken,
       .status = 401},
      {.name = "none", .status = 401},
      {.name = "earlier token",
       .headers = {{"X-Token", "ffffffffffffffffffffffffffffffff"}},
       .status = 401},
      {.name = "cookie of another value",
       .headers = {{"Cookie", "vst_session=0123"}},
       .status = 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Client(false) leaves the fixture's token out, so each case's own headers and query decide.
    auto cli = Client(false);
    auto r = cli.Get("/api/instances" + c.query, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      // Refusals share one JSON envelope and content type.
      EXPECT_EQ(r->body, "{\"ok\":false,\"error\":\"需要登录\"}\n");
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
    }
  }
}

// Paths outside /api/, and /api/login itself, are served without a token; "/api" lacks the slash,
// so it is not under /api/ and falls to the interface's 404.
TEST_F(ServerTest, PathsOutsideTheAPINeedNoToken) {
  auto cli = Client(false);
  auto root = cli.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 404);  // no interface files in this build of the server
  auto login = cli.Post("/api/login", "{}", "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 400);  // reached the handler: no password is set
  EXPECT_EQ(Body(login)["error"], "未启用远程访问");
  auto api = cli.Get("/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
}

// Sec-Fetch-Site must be exactly "same-origin" to count as the interface ("ui"); another case or
// no header counts as "api", and all three calls are local with the same actor.
TEST_F(ServerTest, CallerClassificationOnThisComputer) {
  auto cli = Client();
  ASSERT_TRUE(cli.Get("/api/instances", {{"Sec-Fetch-Site", "same-origin"}}));
  ASSERT_TRUE(cli.Get("/api/instances", {{"Sec-Fetch-Site", "Same-Origin"}}));
  ASSERT_TRUE(cli.Get("/api/instances"));
  auto calls = spy_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].caller.Source, "ui");
  EXPECT_EQ(calls[1].caller.Source, "api");
  EXPECT_EQ(calls[2].caller.Source, "api");
  for (const auto& c : calls) {
    EXPECT_EQ(c.caller.Actor, "本机");
    EXPECT_TRUE(c.caller.Local);
  }
}

TEST_F(ServerTest, LANPeerIsRefusedUntilLANModeThenClassifiedLan) {
  std::string lan = testing::LANAddress();
  // Needs a non-loopback address of this computer; without one the test is skipped.
  if (lan.empty()) GTEST_SKIP() << "this computer has no LAN address";
  // Connecting to the LAN address makes the server see that address as the peer.
  httplib::Client cli(lan, served_->port);
  // Each request of cli carries the right token, so the refusals below come from the Host and peer
  // checks.
  cli.set_default_headers({{"X-Token", kToken}});
  // Host says 127.0.0.1, but the peer is not this computer's loopback.
  auto r = cli.Get("/api/instances", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);

  // LAN access alone is not LAN mode.
  ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
    c.listenLan = true;
    return Ok();
  }));
  EXPECT_EQ(cli.Get("/api/instances")->status, 403);

  // Setting an access password hash is what turns LAN mode on here; the requests still
  // authenticate with the token.
  ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
    c.accessPasswordHash = "$2b$10$abcdefghijklmnopqrstuu5EYhXcK2F0vAvL1VRzFGOl.cWs5KOnC";
    return Ok();
  }));
  // In LAN mode any peer passes, but only under a Host that names this computer.
  r = cli.Get("/api/instances", {{"Host", "evil"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  // Without a Host override the client names the LAN address and port, which names this computer,
  // so the call runs.
  r = cli.Get("/api/instances");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Only the successful call reached the spy; the refused ones ran nothing.
  auto calls = spy_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].caller.Source, "lan");
  // The actor of a LAN caller is its peer address.
  EXPECT_EQ(calls[0].caller.Actor, lan);
  EXPECT_FALSE(calls[0].caller.Local);

  // Without the token the LAN browser gets 401 on the API; a host-only operation is
  // refused by the registry even with a malformed body.
  httplib::Client bare(lan, served_->port);
  EXPECT_EQ(bare.Get("/api/instances")->status, 401);
  // 403 rather than 400 for a body that is not JSON shows the host-only refusal comes before the
  // body is parsed.
  auto open = cli.Post("/api/openpath", "not json", "application/json");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 403);
  EXPECT_EQ(Body(open)["error"], "只能在这台电脑上做");
}

// PUT finds no route for /api/instances, so Allow lists that path's GET and POST plus HEAD for
// GET. An unknown path still gets GET and HEAD from the interface's catch-all.
TEST_F(ServerTest, UnknownMethodIs405WithAllowAndHeadRunsGetRoutes) {
  auto cli = Client();
  auto r = cli.Put("/api/instances", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->get_header_value("Allow"), "GET, HEAD, POST");
  auto other = cli.Post("/no/such/path", "x", "text/plain");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 405);
  EXPECT_EQ(other->get_header_value("Allow"), "GET, HEAD");

  // HEAD runs the GET route's operation and sends no body; the PUT and POST above ran nothing, so
  // there is one call in all.
  auto head = cli.Head("/api/instances");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  auto calls = spy_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "instance.list");
}

// Calls Do directly on a bare exchange, so no route or check runs; each result or error must come
// out in the envelope with the expected status and content type.
TEST_F(ServerTest, EnvelopeAndStatusOfErrors) {
  struct Case {
    std::string op;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {.op = "instance.list",
       .status = 200,
       .body = "{\"ok\":true,\"data\":{\"op\":\"instance.list\"}}\n"},
      {.op = "test.plain", .status = 400, .body = "{\"ok\":false,\"error\":\"没有代码的错误\"}\n"},
      {.op = "test.conflict", .status = 409, .body = "{\"ok\":false,\"error\":\"正在运行\"}\n"},
      {.op = "test.forbidden", .status = 403, .body = "{\"ok\":false,\"error\":\"不允许\"}\n"},
      {.op = "test.hint",
       .status = 502,
       .body = "{\"ok\":false,\"error\":\"整合包读不出来\",\"hint\":\"换一个文件试试\"}\n"},
      {.op = "no.such", .status = 404, .body = "{\"ok\":false,\"error\":\"未知操作：no.such\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Request req;
    Response res;
    Exchange ex(req, res, {});
    // A loopback peer, as a call from this computer would have.
    req.remote_addr = "127.0.0.1";
    server_->Do(ex, c.op);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// Each case posts to a command route whose path value decodes to the expected inst, which replaces
// any inst in the body.
TEST_F(ServerTest, BodyIsOneJSONObjectWithNumbersKeptAndPathValuesWinning) {
  struct Case {
    std::string name, body;
    int status;
    std::string args;  // what the operation received
    std::string error = "";
  };
  // Numbers pass as written: 1.50 stays 1.50 and a 23-digit integer is kept. Null, empty and
  // white-space-only bodies give just the path value. Anything after the object, or a bad UTF-8
  // byte, is refused. 63 brackets inside the object pass while 64 are refused, and 80000 unclosed
  // ones get the depth error rather than a parse error.
  std::vector<Case> cases = {
      {.name = "exact numbers",
       .body = R"({"cmd":"say","n":1.50,"big":12345678901234567890123})",
       .status = 200,
       .args = R"({"big":12345678901234567890123,"cmd":"say","inst":"b 服","n":1.50})"},
      {.name = "path replaces body",
       .body = R"({"inst":"a"})",
       .status = 200,
       .args = R"({"inst":"b 服"})"},
      {.name = "null body", .body = "null", .status = 200, .args = R"({"inst":"b 服"})"},
      {.name = "white space around the value",
       .body = " \r\n\t{\"x\":1}\n ",
       .status = 200,
       .args = R"({"inst":"b 服","x":1})"},
      {.name = "empty body", .body = "", .status = 200, .args = R"({"inst":"b 服"})"},
      {.name = "white space only", .body = " \n\t ", .status = 200, .args = R"({"inst":"b 服"})"},
      {.name = "trailing text",
       .body = R"({"x":1} garbage)",
       .status = 400,
       .args = "",
       .error = "参数不是合法的 JSON：对象后面还有多余内容"},
      {.name = "second value",
       .body = R"({"x":1}{})",
       .status = 400,
       .args = "",
       .error = "参数不是合法的 JSON：对象后面还有多余内容"},
      {.name = "stray closing bracket",
       .body = R"({"x":1}])",
       .status = 400,
       .args = "",
       .error = "参数不是合法的 JSON：对象后面还有多余内容"},
      {.name = "bad byte after the value",
       .body = "{\"x\":1} \xff",
       .status = 400,
       .args = "",
       .error = "请求里有无效的 UTF-8 字符"},
      {.name = "bad byte in a string",
       .body = "{\"cmd\":\"say \xc3\"}",
       .status = 400,
       .args = "",
       .error = "请求里有无效的 UTF-8 字符"},
      {.name = "nested at the limit",
       .body = "{\"x\":" + std::string(63, '[') + std::string(63, ']') + "}",
       .status = 200,
       .args = "{\"inst\":\"b 服\",\"x\":" + std::string(63, '[') + std::string(63, ']') + "}"},
      {.name = "nested past the limit",
       .body = "{\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
       .status = 400,
       .args = "",
       .error = "JSON 嵌套太深"},
      {.name = "eighty thousand brackets",
       .body = "{\"x\":" + std::string(80000, '[') + "}",
       .status = 400,
       .args = "",
       .error = "JSON 嵌套太深"},
      {.name = "not json", .body = "hello", .status = 400, .args = ""},
      {.name = "array", .body = "[1]", .status = 400, .args = "", .error = "参数应为 JSON 对象"},
      {.name = "string", .body = "\"x\"", .status = 400, .args = "", .error = "参数应为 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spy_.Clear();
    auto cli = Client();
    auto r = cli.Post("/api/instances/b%20%E6%9C%8D/command", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    auto calls = spy_.Calls();
    if (c.status == 200) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].args, c.args);
    } else {
      EXPECT_TRUE(calls.empty());
      Json j = Body(r);
      EXPECT_EQ(j["ok"], false);
      if (!c.error.empty()) {
        EXPECT_EQ(j["error"], c.error);
      } else {
        // For cases without their own error text only the common prefix of a parse error is
        // checked.
        EXPECT_TRUE(j["error"].get<std::string>().starts_with("参数不是合法的 JSON：")) << r->body;
      }
    }
  }
}

TEST_F(ServerTest, UnknownOperationIsRefusedBeforeTheBodyIsRead) {
  auto cli = Client();
  // The route exists but its operation is not registered: 404 even for a broken body.
  auto r = cli.Post("/api/javas/add", "not json at all", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Body(r)["error"], "未知操作：java.add");
  // The connection is closed rather than reusing the unread body, and the next request
  // on a new connection works.
  EXPECT_EQ(r->get_header_value("Connection"), "close");
  EXPECT_EQ(cli.Get("/api/instances")->status, 200);
}

TEST_F(ServerTest, OversizedJSONBodyIs413) {
  auto cli = Client();
  // The string alone is ten bytes over kMaxJSONBody; the answer is 413 and nothing runs.
  std::string big = "{\"cmd\":\"" + std::string(kMaxJSONBody + 10, 'x') + "\"}";
  auto r = cli.Post("/api/instances/a/command", big, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(Body(r)["error"], "请求太大");
  EXPECT_TRUE(spy_.Calls().empty());
}

}  // namespace
}  // namespace th::web

namespace th::web {
namespace {

// The operation waits on its context's stop token. The client times out after 200 ms and drops the
// connection, and the server must then request a stop, which the operation records.
TEST_F(WebTest, OperationContextEndsWhenTheClientGoesAway) {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  ops::Op slow;
  slow.Name = "instance.list";
  slow.Title = "慢操作";
  // Captures mu, cv and stopped by reference; the test waits on cv until stopped is set.
  slow.Run = [&](const ops::Context& ctx, const ops::Caller&, const ops::Args&) -> ops::Output {
    std::mutex wait_mu;
    std::condition_variable_any wait_cv;
    std::unique_lock wait_lock(wait_mu);
    // Ends when stopped, or after a generous bound so that a fault fails the test.
    wait_cv.wait_for(wait_lock, ctx.stop, std::chrono::seconds(10), [] { return false; });
    std::lock_guard lock(mu);
    // true only when the stop was requested; after the 10-second bound it stays false and the wait
    // below runs out.
    stopped = ctx.stop.stop_requested();
    cv.notify_all();
    return OrderedJson("done");
  };
  registry_->Register(std::move(slow));
  Options o;
  // stream_poll sets the watcher's period; 10 ms keeps the test short.
  o.stream_poll = std::chrono::milliseconds(10);
  StartWith(o);
  // Twice: the second call is watched after the first one's watch has ended, when the
  // watcher may sleep for want of anything to watch.
  for (int round = 0; round < 2; ++round) {
    auto cli = Client();
    cli.set_read_timeout(0, 200 * 1000);  // gives up and closes the connection
    // The call fails, because the operation does not answer before the client's timeout.
    EXPECT_FALSE(cli.Get("/api/instances"));
    std::unique_lock lock(mu);
    // 20 seconds outlast the operation's own 10-second bound, so a stop that never comes fails
    // here as a timeout.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped; })) << round;
    // Reset under the lock for the next round.
    stopped = false;
    lock.unlock();
    // Ten of the watcher's periods, so that it has most likely found nothing to watch and
    // sleeps; the test passes either way when the call is watched.
    std::this_thread::sleep_for(10 * o.stream_poll);
  }
}

// The text from RunText is sent as the envelope's data in place of Run's empty array. It must come
// with the right length, on repeated GETs and on HEAD, and leave the shared string unchanged.
TEST_F(WebTest, ASharedResultTextGoesOutWhole) {
  // A large text that the operation hands to every call, as the server list does.
  std::string rows = "[";
  // Gives ["0","1",...,"19999"]; e.g. the first three rounds give ["0","1","2".
  for (int i = 0; i < 20000; ++i) rows += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\"";
  rows += "]";
  auto text = std::make_shared<const std::string>(rows);
  ops::Op listed;
  listed.Name = "instance.list";
  listed.Title = "列表";
  // Run returns an empty array; the expected body holds the rows, so the answer comes from
  // RunText.
  listed.Run = [](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output {
    return OrderedJson::array();
  };
  listed.RunText = [text](const ops::Context&, const ops::Caller&,
                          const ops::Args&) -> Result<ops::SharedText> { return text; };
  registry_->Register(std::move(listed));
  StartWith({});
  // The envelope wraps the text unchanged and ends with a newline, like the other answers.
  const std::string envelope = "{\"ok\":true,\"data\":" + rows + "}\n";
  auto cli = Client();
  // Two GETs on one client check that a second send of the same shared text is whole as well.
  for (int round = 0; round < 2; ++round) {
    auto r = cli.Get("/api/instances");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, envelope) << round;
    EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(envelope.size()));
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  auto head = cli.Head("/api/instances");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // HEAD reports the GET body's length but sends no body.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(envelope.size()));
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(*text, rows) << "the shared text is left as it was";
}

}  // namespace
}  // namespace th::web
