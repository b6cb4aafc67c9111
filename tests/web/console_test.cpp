/*
 * Tests the server's event streams (instance consoles, tunnel consoles, assistant session events
 * and MCP pending lists) through real HTTP connections. StreamReader reads one stream on its own
 * thread, storing headers and body under a mutex and waking WaitFor through a condition variable.
 * Close sets a flag that the data callback returns, so the client drops the connection at its next
 * chunk, and then joins the thread. FakeFeed sits behind the assistant and MCP fakes: it queues
 * events by hand, serves them through the next/closed/cancel callbacks, and records whether the
 * server cancelled it.
 */
#include "procutil/console.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include "ops/error.h"
#include "support/eventually.h"
#include "util/json.h"
#include "web/raw_client.h"
#include "web/server.h"
#include "web/stream.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::WebTest;

// Reads one event stream on a thread of its own until Close().
class StreamReader {
 public:
  // The GET starts at once on the thread and blocks there until the stream ends or is dropped; the
  // 10-second read timeout bounds a stalled stream.
  StreamReader(int port, std::string path, httplib::Headers headers = {})
      : cli_("127.0.0.1", port) {
    cli_.set_read_timeout(10, 0);
    thread_ = std::thread([this, path, headers] {
      auto r = cli_.Get(
          path, headers,
          [this](const httplib::Response& res) {
            std::lock_guard lock(mu_);
            status_ = res.status;
            type_ = res.get_header_value("Content-Type");
            cache_ = res.get_header_value("Cache-Control");
            cv_.notify_all();
            return true;
          },
          [this](const char* data, size_t n) {
            std::lock_guard lock(mu_);
            text_.append(data, n);
            cv_.notify_all();
            return !closing_;
          });
      // ended_ wakes every WaitFor, so a waiter on a stream that has already ended returns at once
      // instead of sitting out the full 10 seconds.
      std::lock_guard lock(mu_);
      ended_ = true;
      if (r) {
        status_ = r->status;
        text_ += r->body;
      }
      cv_.notify_all();
    });
  }
  ~StreamReader() { Close(); }

  // Waits until the text read so far contains `part` (false after a generous bound).
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    // The predicate is also true when the stream has ended, so the find is checked again after the
    // wait: a stream that ended without `part` yields false.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      return text_.find(part) != std::string::npos || ended_;
    }) && text_.find(part) != std::string::npos;
  }
  // The client drops the connection at the next data it receives (a keep-alive at the
  // latest).
  void RequestClose() {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // The destructor calls this too, so a reader that leaves scope waits for its thread. A closed
  // stream still ends only at its next chunk, which is a keep-alive at the latest.
  void Close() {
    RequestClose();
    if (thread_.joinable()) thread_.join();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string Type() {
    std::lock_guard lock(mu_);
    return type_;
  }
  std::string CacheControl() {
    std::lock_guard lock(mu_);
    return cache_;
  }

 private:
  httplib::Client cli_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_, type_, cache_;
  // Stays 0 until the headers arrive.
  int status_ = 0;
  bool closing_ = false;
  bool ended_ = false;
};

class ConsoleStreamTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    Options o;
    // A short keep-alive and poll make ": ping" appear within tens of milliseconds, so the tests
    // need not wait long.
    o.keep_alive = std::chrono::milliseconds(50);
    o.stream_poll = std::chrono::milliseconds(10);
    registry_->Register(testing::SpyOp("instance.list", &spy_));
    in_ = AddInstance("我的服");
    StartWith(o);
  }
  static std::string Path() {
    // The percent-encoded UTF-8 bytes of the instance name 我的服; the token travels in the query.
    std::string path = "/api/instances/%E6%88%91%E7%9A%84%E6%9C%8D/console?token=";
    path += kToken;
    return path;
  }

  std::shared_ptr<inst::Instance> in_;
};

TEST_F(ConsoleStreamTest, BufferedLinesThenLiveLinesThenKeepAlive) {
  // These lines exist before the stream opens and must come first, as buffered lines. The quote
  // and the backslash exercise the JSON escaping.
  in_->Console->Append("first \"quoted\" \\ line");
  in_->Console->Append("第二行 <b>&");
  StreamReader reader(served_->port, Path());
  ASSERT_TRUE(reader.WaitFor("data: \"第二行 <b>&\"\n\n"));
  EXPECT_EQ(reader.Status(), 200);
  EXPECT_EQ(reader.Type(), "text/event-stream; charset=utf-8");
  EXPECT_EQ(reader.CacheControl(), "no-store");
  in_->Console->Append("live line");
  ASSERT_TRUE(reader.WaitFor("data: \"live line\"\n\n"));
  ASSERT_TRUE(reader.WaitFor(": ping\n\n"));

  // Every record's JSON decodes to the line itself, in order.
  std::string text = reader.Text();
  std::vector<std::string> lines;
  // Each record is "data: " followed by JSON and a blank line. The 6 skips the prefix, and setting
  // at to end resumes the search after that record.
  for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at)) {
    size_t end = text.find("\n\n", at);
    lines.push_back(Json::parse(text.substr(at + 6, end - at - 6)).get<std::string>());
    at = end;
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{"first \"quoted\" \\ line", "第二行 <b>&", "live line"}));
  reader.Close();
  EXPECT_TRUE(AllConnectionsClose());
}

TEST_F(ConsoleStreamTest, EmptyConsoleSendsKeepAlivesAndEndsWhenTheClientLeaves) {
  StreamReader reader(served_->port, Path());
  ASSERT_TRUE(reader.WaitFor(": ping\n\n"));
  // An empty console sends only pings, never a data record.
  EXPECT_EQ(reader.Text().find("data:"), std::string::npos);
  reader.Close();
  // Lines after the client left reach nobody and block nothing.
  for (int i = 0; i < 300; ++i) in_->Console->Append("after " + std::to_string(i));
  EXPECT_TRUE(AllConnectionsClose());
}

TEST_F(WebTest, StreamEndsAsSoonAsTheClientHangsUpEvenWithoutWrites) {
  Options o;
  // Only the stream poll can notice the hang-up, so a raw socket is used and closed without a
  // further byte.
  o.keep_alive = std::chrono::hours(1);  // no keep-alive write will notice the client
  o.stream_poll = std::chrono::milliseconds(10);
  auto in = AddInstance("s");
  StartWith(o);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(served_->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::string request = std::string("GET /api/instances/s/console?token=") + kToken +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  in->Console->Append("hello");
  std::string got;
  char buf[4096];
  // Reads until the hello record arrives; ASSERT_GT fails if the server closes or errors first.
  while (got.find("data: \"hello\"") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(AllConnectionsClose());
}

TEST_F(ConsoleStreamTest, UnknownServerAndUnknownTunnelAre404) {
  auto cli = Client();
  auto r = cli.Get("/api/instances/nobody/console");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  // Errors are a JSON object with ok false, ending in a newline.
  EXPECT_EQ(r->body, "{\"ok\":false,\"error\":\"服务器「nobody」不存在\"}\n");
  auto t = cli.Get("/api/tunnels/t9/console");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 404);
}

TEST_F(ConsoleStreamTest, ThirtyStreamsAndOrdinaryRequestsSideBySide) {
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (int i = 0; i < 30; ++i) {
    readers.push_back(std::make_unique<StreamReader>(served_->port, Path()));
  }
  for (auto& r : readers) ASSERT_TRUE(r->WaitFor(": ping\n\n"));
  for (int i = 0; i < 20; ++i) {
    auto cli = Client();
    auto r = cli.Get("/api/instances");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  in_->Console->Append("to everyone");
  for (auto& r : readers) EXPECT_TRUE(r->WaitFor("data: \"to everyone\"\n\n"));
  // Asking all readers to close first lets them end together at their next chunk; closing them one
  // by one would wait out each reader in turn.
  for (auto& r : readers) r->RequestClose();
  for (auto& r : readers) r->Close();
  EXPECT_TRUE(AllConnectionsClose());
}

// Streams never read cannot fill the server: one credential holds a bounded number, and
// the token's ordinary requests still go through.
TEST_F(ConsoleStreamTest, StreamsOfOneCredentialAreBounded) {
  // These streams are read only up to their first ping and never again, standing for clients that
  // stall.
  const std::string get = "GET " + Path() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto open_one = [&] {
    auto c = std::make_unique<testing::RawClient>(served_->port);
    c->Send(get);
    return c;
  };
  std::vector<std::unique_ptr<testing::RawClient>> held;
  for (int i = 0; i < kMaxStreamsPerCredential; ++i) {
    held.push_back(open_one());
    ASSERT_TRUE(held.back()->ReadUntil(": ping").starts_with("HTTP/1.1 200 ")) << i;
  }
  auto refused = open_one();
  // Reads up to the end of the refusal message.
  const std::string got = refused->ReadUntil("再试");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 429 ")) << got;
  EXPECT_NE(got.find("同时打开的实时连接太多了，关掉一些页面再试"), std::string::npos) << got;
  // Ordinary requests with the same token still succeed while its streams are at the bound.
  auto r = Client().Get("/api/instances");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A stream that ends gives its place back.
  held.pop_back();
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return open_one()->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 200 "); }));
}

// Tunnels plug in their consoles; a known id streams, an unknown one is 404.
class FakeTunnels : public TunnelConsoles {
 public:
  // Only "frp1" is known; nullptr makes the route answer 404, as the end of the tunnel test
  // checks.
  std::shared_ptr<procutil::Console> Console(std::string_view id) override {
    return id == "frp1" ? console : nullptr;
  }
  std::shared_ptr<procutil::Console> console = procutil::NewConsole();
};

TEST_F(WebTest, TunnelConsoleStreamsThroughTheTunnelInterface) {
  auto tunnels = std::make_shared<FakeTunnels>();
  tunnels->console->Append("frpc started");
  Options o;
  o.tunnels = tunnels;
  o.keep_alive = std::chrono::milliseconds(50);
  o.stream_poll = std::chrono::milliseconds(10);
  StartWith(o);
  StreamReader reader(served_->port, std::string("/api/tunnels/frp1/console?token=") + kToken);
  EXPECT_TRUE(reader.WaitFor("data: \"frpc started\"\n\n"));
  tunnels->console->Append("proxy ok");
  EXPECT_TRUE(reader.WaitFor("data: \"proxy ok\"\n\n"));
  reader.Close();
  auto cli = Client();
  EXPECT_EQ(cli.Get("/api/tunnels/other/console")->status, 404);
}

// A feed the tests fill by hand.
class FakeFeed {
 public:
  void Push(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Cancelled() {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  EventFeed Feed() {
    return EventFeed{
        .next = [this](std::chrono::milliseconds step) -> std::optional<std::string> {
          std::unique_lock lock(mu_);
          cv_.wait_for(lock, step, [&] { return !events_.empty() || closed_; });
          if (events_.empty()) return std::nullopt;
          std::string e = std::move(events_.front());
          events_.erase(events_.begin());
          return e;
        },
        .closed =
            [this] {
              std::lock_guard lock(mu_);
              return closed_;
            },
        .cancel =
            [this] {
              std::lock_guard lock(mu_);
              cancelled_ = true;
            },
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool closed_ = false;
  bool cancelled_ = false;
};

class FakeAssistant : public AssistantEvents {
 public:
  Result<std::pair<OrderedJson, EventFeed>> Subscribe(const ops::Caller& caller,
                                                      std::string_view id) override {
    // The route must pass this status and message through unchanged, as the missing-session check
    // compares them.
    if (id != "s1") return ops::Errorf(404, "会话不存在，可能已经被删掉了");
    // Kept so the test can check that the caller came through the API.
    source = caller.Source;
    return std::make_pair(OrderedJson{{"id", "s1"}, {"title", "排错"}}, feed.Feed());
  }
  FakeFeed feed;
  std::string source;
};

class FakeMCP : public MCPPending {
 public:
  // Returns a copy under mu, so a test can replace items under the same lock without a race.
  OrderedJson Pending() override {
    std::lock_guard lock(mu);
    return items;
  }
  EventFeed Subscribe() override { return signals.Feed(); }
  std::mutex mu;
  OrderedJson items = OrderedJson::array();
  FakeFeed signals;
};

TEST_F(WebTest, AssistantStreamSendsTheSessionThenEventsAndEndsWithTheFeed) {
  auto assistant = std::make_shared<FakeAssistant>();
  Options o;
  o.assistant = assistant;
  o.keep_alive = std::chrono::milliseconds(50);
  o.stream_poll = std::chrono::milliseconds(10);
  // The test registers the assistant route group itself, sending the route to
  // handleAssistantEvents.
  o.groups.assistant = [](Server& s) {
    s.Handle("GET /api/assistant/sessions/{id}/events",
             [&s](Exchange& ex) { s.handleAssistantEvents(ex); });
  };
  StartWith(o);
  auto cli = Client();
  auto missing = cli.Get("/api/assistant/sessions/zz/events");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "{\"ok\":false,\"error\":\"会话不存在，可能已经被删掉了\"}\n");

  StreamReader reader(served_->port,
                      std::string("/api/assistant/sessions/s1/events?token=") + kToken);
  // The first record wraps the session returned by Subscribe in a "session" event.
  ASSERT_TRUE(reader.WaitFor(
      "data: {\"type\":\"session\",\"session\":{\"id\":\"s1\",\"title\":\"排错\"}}\n\n"));
  assistant->feed.Push(R"({"type":"delta","text":"你好"})");
  ASSERT_TRUE(reader.WaitFor("data: {\"type\":\"delta\",\"text\":\"你好\"}\n\n"));
  // Closing the feed makes the server end the reply, so Close returns without waiting for data.
  assistant->feed.Close();
  reader.Close();  // returns once the server ended the reply
  // The server cancels the feed even though the feed ended by itself.
  EXPECT_TRUE(assistant->feed.Cancelled());
  EXPECT_EQ(assistant->source, "api");
}

TEST_F(WebTest, MCPStreamSendsTheWholeListAtOnceAndAfterEachSignal) {
  auto mcp = std::make_shared<FakeMCP>();
  Options o;
  o.mcp = mcp;
  o.withMCP = true;
  o.keep_alive = std::chrono::milliseconds(50);
  o.stream_poll = std::chrono::milliseconds(10);
  StartWith(o);
  StreamReader reader(served_->port, std::string("/api/mcp/events?token=") + kToken);
  // The pending list is sent as soon as the stream opens, here empty.
  ASSERT_TRUE(reader.WaitFor("data: {\"type\":\"pending\",\"items\":[]}\n\n"));
  {
    std::lock_guard lock(mcp->mu);
    mcp->items = OrderedJson::array({OrderedJson{{"id", "p1"}}, OrderedJson{{"id", "p2"}}});
  }
  // The signal's content does not matter: on each signal the server reads Pending again and sends
  // the whole list.
  mcp->signals.Push("");
  ASSERT_TRUE(reader.WaitFor(
      "data: {\"type\":\"pending\",\"items\":[{\"id\":\"p1\"},{\"id\":\"p2\"}]}\n\n"));
  reader.Close();
  EXPECT_TRUE(AllConnectionsClose());
  EXPECT_TRUE(mcp->signals.Cancelled());
}
}  // namespace
}  // namespace th::web
