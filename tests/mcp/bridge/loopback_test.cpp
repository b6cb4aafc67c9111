// The loopback client against servers of this test that write exact bytes, and against
// FakeHttp for what a request carries.
#include "mcp/bridge/loopback.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_http.h"
#include "support/held_socket.h"

namespace th::mcp::bridge {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 whose every accepted connection runs `serve` on a
// thread of its own; counts the connections.
class RawServer {
 public:
  // The accept thread loops until accept4 fails, which the destructor causes by shutting the
  // listener down. connections_ is counted before the closing_ check, so a connection accepted
  // during teardown still counts even though it is closed unserved. nth is the accept order
  // starting at 0, which lets a serve function answer each connection differently.
  explicit RawServer(std::function<void(int fd, int nth)> serve) : serve_(std::move(serve)) {
    EXPECT_TRUE(listener_.ok());
    fd_ = listener_.fd();
    accept_ = std::thread([this] {
      for (int nth = 0;; nth++) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        connections_++;
        // Registering under the lock means the destructor's shutdown pass sees every fd added
        // before closing_ was set. A connection accepted after that point is closed here instead
        // of being added to conns_.
        std::lock_guard lock(mu_);
        if (closing_) {
          ::close(c);
          return;
        }
        conns_.push_back(c);
        threads_.emplace_back([this, c, nth] { serve_(c, nth); });
      }
    });
  }
  // Setting closing_ and shutting each served socket wakes serve threads blocked in read. Shutting
  // the listener makes accept4 fail so the accept thread returns. The fds are closed only after
  // every thread is joined, so no serve thread is still using one when it is closed.
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/mcp";
  }
  int connections() const { return connections_; }

  // Reads one request head (and `body` bytes after it); false when the connection ended.
  static bool ReadRequest(int fd, size_t body = 0) {
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n")) {
      if (::read(fd, &c, 1) != 1) return false;
      got.push_back(c);
    }
    std::string rest(body, '\0');
    for (size_t done = 0; done < body;) {
      ssize_t n = ::read(fd, rest.data() + done, body - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // send may accept only part of the text, hence the loop. MSG_NOSIGNAL keeps a peer that has
  // closed from raising SIGPIPE. On failure the function stops silently, so the effect shows up on
  // the client's side.
  static void Write(int fd, std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::function<void(int, int)> serve_;
  testsupport::HeldSocket listener_{false};
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  bool closing_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

// r starts as an error, so a Got whose Stream never ran cannot pass as a success.
struct Got {
  Result<dl::HttpResponse> r = Error("没有调用");
  std::string body;
};

// on_head returning true asks for the body, and every chunk is appended. body therefore ends up
// holding the whole answer body however the client splits it.
Got Call(LoopbackClient& client, dl::HttpRequest req) {
  Got g;
  dl::BodySink sink{.on_head = [](const dl::HttpResponse&) { return true; },
                    .on_data = [&](std::string_view chunk) -> Status {
                      g.body.append(chunk);
                      return Ok();
                    }};
  g.r = client.Stream(req, sink);
  return g;
}

dl::HttpRequest Post(const std::string& url, std::string body = "{}") {
  dl::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = std::move(body);
  return req;
}

// Each case must yield its status, the X-A header and the body. The chunked case traces "3;ext=1"
// → "hel", then "2" → "lo", then "0" with a trailer ends it, giving "hello".
TEST(Loopback, ReadsEveryFramingOfAnAnswer) {
  struct Case {
    std::string name;
    std::string answer;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
       "3;ext=1\r\nhel\r\n2\r\nlo\r\n0\r\nTrailer: x\r\n\r\n",
       200, "hello"},
      {"up to the close", "HTTP/1.1 500 Oops\r\nConnection: close\r\nX-A: 1\r\n\r\nhello", 500,
       "hello"},
      {"after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nX-A: 1\r\n\r\n",
       202, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server is made per case, and its lambda captures c by reference. That holds because the
    // server is destroyed at the end of the iteration, before c moves on.
    RawServer server([&](int fd, int) {
      if (!RawServer::ReadRequest(fd, 2)) return;
      // Byte by byte: the parser must put the pieces together.
      for (char ch : c.answer) RawServer::Write(fd, std::string_view(&ch, 1));
      // Only the close-delimited answer ends with a write shutdown. The others are framed by
      // length or chunks, so the client must finish without waiting for a close.
      if (c.name == "up to the close") ::shutdown(fd, SHUT_WR);
    });
    LoopbackClient client;
    Got g = Call(client, Post(server.URL()));
    ASSERT_TRUE(g.r) << g.r.error().message();
    EXPECT_EQ(g.r->status, c.status);
    EXPECT_EQ(g.r->Header("x-a"), "1");
    EXPECT_EQ(g.body, c.body);
  }
}

// The 3 << 20 = 3145728-byte body needs many sends. The query string must reach the target, Host
// must be the fake's host:port, given headers must pass unchanged (a comma inside a value
// included), and the client's User-Agent must be added.
TEST(Loopback, SendsTheRequestAsGiven) {
  testsupport::FakeHttp fake;
  fake.Handle("POST", "/mcp", [](const testsupport::RecordedRequest&) {
    return testsupport::Reply{.body = "ok", .content_type = "application/json"};
  });
  LoopbackClient client;
  const std::string big(3 << 20, 'b');  // more than a socket buffer holds
  dl::HttpRequest req = Post(fake.URL("/mcp?x=1"), big);
  req.headers = {{"Authorization", "Bearer t"}, {"Accept", "a, b"}};
  Got g = Call(client, req);
  ASSERT_TRUE(g.r) << g.r.error().message();
  EXPECT_EQ(g.body, "ok");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/mcp?x=1");
  EXPECT_EQ(reqs[0].Header("Host"), fake.HostPort());
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].Header("Accept"), "a, b");
  EXPECT_EQ(reqs[0].Header("User-Agent"), dl::UserAgent());
  EXPECT_EQ(reqs[0].body.size(), big.size());
  EXPECT_EQ(reqs[0].body, big);
}

// Calls 0 and 1 share connection 0. Call 2 is read on connection 0, which then closes unanswered;
// the client must send it again on a new connection, so exactly 2 connections are seen.
TEST(Loopback, KeepsConnectionsAliveAndSendsAgainWhenAKeptOneWasClosed) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  RawServer server([&](int fd, int nth) {
    // The first connection answers two requests, then takes a third and closes without
    // answering (the program ended an idle connection as the request arrived).
    int answered = 0;
    while (RawServer::ReadRequest(fd, 2)) {
      if (nth == 0 && answered == 2) return (void)::shutdown(fd, SHUT_RDWR);
      RawServer::Write(fd, ok);
      answered++;
    }
  });
  LoopbackClient client;
  for (int i = 0; i < 3; i++) {
    Got g = Call(client, Post(server.URL()));
    ASSERT_TRUE(g.r) << i << ": " << g.r.error().message();
    EXPECT_EQ(g.body, "ok");
  }
  EXPECT_EQ(server.connections(), 2);

  // A new connection that ends before the answer is an error, not sent again.
  RawServer closing([](int fd, int) {
    RawServer::ReadRequest(fd, 2);
    ::shutdown(fd, SHUT_RDWR);
  });
  Got g = Call(client, Post(closing.URL()));
  ASSERT_FALSE(g.r);
  EXPECT_EQ(g.r.error().message(), "Post \"" + closing.URL() + "\": 连接在答复收完之前断开了");
  EXPECT_EQ(closing.connections(), 1);
}

// The server reads only the head and answers 401 while 32 << 20 bytes of body are still unsent,
// more than the socket buffers hold. The call must finish from the answer instead of blocking on
// the write. done keeps the serve thread, and so the unread socket, alive until the result is
// checked.
TEST(Loopback, AnAnswerBeforeTheBodyIsReadEndsTheSending) {
  std::atomic<bool> done{false};
  RawServer server([&](int fd, int) {
    // Reads the head only, answers, and reads nothing more while the test runs.
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::Write(fd, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\nnope");
    while (!done) std::this_thread::sleep_for(10ms);
  });
  LoopbackClient client;
  Got g = Call(client, Post(server.URL(), std::string(32 << 20, 'x')));
  ASSERT_TRUE(g.r) << g.r.error().message();
  EXPECT_EQ(g.r->status, 401);
  EXPECT_EQ(g.body, "nope");
  done = true;
}

// on_head returning false ends the call after the head. The result still succeeds, with status and
// content_length from the head, and on_data never runs.
TEST(Loopback, TheSinkEndsTheCall) {
  testsupport::FakeHttp fake;
  fake.Serve("/mcp", std::string(300000, 'z'));
  LoopbackClient client;
  // The head alone.
  int heads = 0;
  auto r = client.Stream(Post(fake.URL("/mcp")),
                         {.on_head = [&](const dl::HttpResponse&) { return ++heads, false; },
                          .on_data = [](std::string_view) -> Status {
                            ADD_FAILURE() << "no body was asked for";
                            return Ok();
                          }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, 300000);
  EXPECT_EQ(heads, 1);
  // An error of the sink is the call's error.
  const Error enough = Error::Fixed("够了");
  r = client.Stream(Post(fake.URL("/mcp")),
                    {.on_head = [](const dl::HttpResponse&) { return true; },
                     .on_data = [&](std::string_view) -> Status { return enough; }});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(enough)) << r.error().message();
}

// Stop is requested 100ms into a 60s stall, and the call must end with ErrCanceled well under 30s.
// Reusing req, whose token is already stopped, must fail the same way, and the unchanged
// fake.Count shows no request reached the fake.
TEST(Loopback, StopsOnCancellationAndOnItsTimeLimits) {
  testsupport::FakeHttp fake;
  fake.Stall("/stall", 60s);
  RawServer silent([](int fd, int) {
    char c;
    while (::read(fd, &c, 1) == 1) {
    }
  });
  {
    LoopbackClient client;
    std::stop_source stop;
    dl::HttpRequest req = Post(fake.URL("/stall"));
    req.stop = stop.get_token();
    std::thread later([&] {
      std::this_thread::sleep_for(100ms);
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    Got g = Call(client, req);
    later.join();
    ASSERT_FALSE(g.r);
    EXPECT_TRUE(g.r.error().Is(ErrCanceled)) << g.r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // A call whose stop came before it does not connect.
    size_t before = fake.Count("");
    g = Call(client, req);
    EXPECT_TRUE(!g.r && g.r.error().Is(ErrCanceled));
    EXPECT_EQ(fake.Count(""), before);
  }
  // Each case has one limit that fires, and the message gives it in seconds. In "headers" the
  // silent server never answers, so the client-wide header_timeout of 200ms shows as 0.2. The
  // per-request limits of 300ms and 250ms show as 0.3 and 0.25.
  struct Case {
    std::string name;
    std::string url;
    std::chrono::milliseconds timeout, idle;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"headers", silent.URL(), 0ms, 0ms, "等待响应超过 0.2 秒，已中断"},
      {"whole call", fake.URL("/stall"), 300ms, 0ms, "请求超过 0.3 秒仍未完成，已中断"},
      {"no body", fake.URL("/stall"), 0ms, 250ms, "超过 0.25 秒没有收到数据，已中断"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client({.header_timeout = 200ms});
    dl::HttpRequest req = Post(c.url);
    req.timeout = c.timeout;
    req.idle_timeout = c.idle;
    Got g = Call(client, req);
    ASSERT_FALSE(g.r);
    EXPECT_EQ(g.r.error().message(), "Post \"" + c.url + "\": " + c.message);
  }
}

TEST(Loopback, RefusesWhatItCannotSendOrRead) {
  // The server made and destroyed in the inner scope leaves behind a port number for the refused
  // case. stoi reads the digits after the 17-character prefix and stops at "/mcp".
  int closed_port = 0;
  {
    RawServer gone([](int, int) {});
    closed_port = std::stoi(gone.URL().substr(17));
  }
  // Each connection gets one kind of bad answer. Connection 0 gets a status line that is not HTTP,
  // connection 1 a header line over 70000 bytes, and connection 2 the chunk size "zz". The last
  // three cases match these in order.
  RawServer garbage([](int fd, int nth) {
    if (!RawServer::ReadRequest(fd, 2)) return;
    if (nth == 0) RawServer::Write(fd, "SSH-2.0-OpenSSH\r\n\r\n");
    if (nth == 1) {
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\n" + std::string(70000, 'a') + ": b\r\n\r\n");
    }
    if (nth == 2)
      RawServer::Write(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  });
  struct Case {
    std::string url;
    dl::Headers headers;
    std::string cause;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
  // The first three are refused for host localhost, scheme https and port 0. The two header cases
  // put CR LF in a value and in a name.
  const std::vector<Case> cases = {
      {"http://localhost:80/mcp", {}, "只连本机 127.0.0.1 上的 http 地址"},
      {"https://127.0.0.1:80/mcp", {}, "只连本机 127.0.0.1 上的 http 地址"},
      {"http://127.0.0.1:0/mcp", {}, "只连本机 127.0.0.1 上的 http 地址"},
      {garbage.URL(), {{"X-A", "1\r\nX-B: 2"}}, "请求头不合法"},
      {garbage.URL(), {{"X-A: 1\r\nX-B", "2"}}, "请求头不合法"},
      {refused, {}, "连接 127.0.0.1:" + std::to_string(closed_port) + " 失败：Connection refused"},
      {garbage.URL(), {}, "答复的格式不对"},
      {garbage.URL(), {}, "答复头太长"},
      {garbage.URL(), {}, "答复的格式不对"},
  };
  LoopbackClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    dl::HttpRequest req = Post(c.url);
    req.headers = c.headers;
    Got g = Call(client, req);
    ASSERT_FALSE(g.r);
    EXPECT_EQ(g.r.error().message(), "Post \"" + c.url + "\": " + c.cause);
  }
  // Only the three bad-answer calls connected. The URL and header refusals never opened a
  // connection to garbage.
  EXPECT_EQ(garbage.connections(), 3);
}

}  // namespace
}  // namespace th::mcp::bridge
