// The bridge over real pipes against a local fake of the program's /mcp endpoint. The
// runtime file names this test process, which holds the fake's port and runs from the
// folder given as the program folder, so the real liveness and port checks pass.
#include "mcp/bridge/bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_http.h"
#include "support/scoped_temp_dir.h"

namespace th::mcp::bridge {
namespace {

using testsupport::Eventually;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads a pipe to its end on a thread of its own.
class Collector {
 public:
  // Members are declared with thread_ last, so fd_, mu_ and text_ exist before the thread starts
  // running Run.
  explicit Collector(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  // Joining first means Run never reads a closed descriptor; the join returns only after read sees
  // end of file or an error, that is, after every write end has closed.
  ~Collector() {
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // A copy under the lock; while the pipe is still open it may be only part of the output.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    char buf[65536];
    for (;;) {
      // Zero is end of file and a negative value an error; both end the thread, including an
      // interrupted read.
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  int fd_;
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

// One bridge running over three pipes.
class Running {
 public:
  // The test keeps the write end of the input and the read ends of the outputs; the bridge gets
  // the other three ends. O_CLOEXEC keeps them out of any child process.
  explicit Running(BridgeOptions o) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    in_ = in[1];
    out_ = std::make_unique<Collector>(out[0]);
    err_ = std::make_unique<Collector>(err[0]);
    o.In = in[0];
    o.Out = out[1];
    o.Err = err[1];
    // The bridge gets a default stop_token, which can never be stopped, so it returns only when
    // its input ends. It closes its ends afterwards, which gives both Collectors end of file.
    done_ = std::async(std::launch::async, [o = std::move(o)]() mutable {
      Status st = Bridge(std::stop_token(), o);
      ::close(o.In);
      ::close(o.Out);
      ::close(o.Err);
      return st.ok();
    });
  }
  // The input must close first or the bridge never returns and the wait hangs.
  ~Running() {
    Close();
    if (done_.valid()) done_.wait();
  }
  void Send(std::string_view text) {
    // A large write blocks until the bridge reads enough, so the 200 KiB test depends on the
    // bridge reading concurrently.
    ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void Close() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Closes the input and waits (bounded) for the bridge to return.
  bool Finish(std::chrono::seconds limit = 20s) {
    Close();
    // On timeout this returns false without joining the Collectors.
    if (done_.wait_for(limit) != std::future_status::ready) return false;
    // get can be called only once; after it done_ is invalid, so the destructor skips its wait.
    bool ok = done_.get();
    // Joining makes Text and Lines see the complete output.
    out_->Join();
    err_->Join();
    return ok;
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string text = out_->Text();
    size_t start = 0;
    // Splits on \n; whatever follows the last \n is left over and makes the check below fail.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text.substr(start, nl - start));
    }
    EXPECT_EQ(start, text.size()) << "standard output holds only whole lines";
    return lines;
  }
  std::string Err() { return err_->Text(); }

 private:
  int in_ = -1;
  std::unique_ptr<Collector> out_, err_;
  std::future<bool> done_;
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Restarting one byte past each hit also counts overlapping occurrences.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

std::string Method(const RecordedRequest& r) {
  size_t at = r.body.find("\"method\":\"");
  if (at == std::string::npos) return "";
  // 10 is the length of "method":" with its quotes, so the substring starts at the method name and
  // ends before the next quote.
  at += 10;
  return r.body.substr(at, r.body.find('"', at) - at);
}

// The raw id of a request body, for the fake's answers.
std::string ID(const RecordedRequest& r) {
  // Takes the raw text after "id": up to the next comma or closing brace, so a string id keeps its
  // quotes and can be pasted back into JSON.
  size_t at = r.body.find("\"id\":");
  if (at == std::string::npos) return "null";
  // 5 is the length of "id": with its quotes.
  at += 5;
  return r.body.substr(at, r.body.find_first_of(",}", at) - at);
}

const char kJSON[] = "application/json";

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder of the running test binary serves as the program folder, matching the pid written
    // to the runtime file below.
    fs::path self = fs::read_symlink("/proc/self/exe");
    base_ = self.parent_path();
    WriteRuntime(::getpid(), fake_.port());
    // The endpoint of the fake: every method answers by a rule of this test.
    fake_.Handle("POST", "/mcp", [this](const RecordedRequest& r) { return Answer(r); });
  }

  // Tests call this again with other pids, or remove the file, to trigger each runtime diagnostic.
  void WriteRuntime(int pid, int port) {
    fs::create_directories(dir_.path() / "data" / "mcp");
    std::ofstream(dir_.path() / "data" / "mcp" / "runtime.json")
        << "{\n  \"v\": 1,\n  \"pid\": " << pid << ",\n  \"port\": " << port << "\n}\n";
  }

  BridgeOptions Options() {
    BridgeOptions o;
    o.Dir = dir_.path() / "data" / "mcp";
    o.Base = base_;
    // A fixed token, so every POST can be checked for the matching Authorization header.
    o.Token = [] { return Result<std::string>(std::string("tok-123")); };
    // Sent as the bridge version header, which RelaysEachKindOfAnswer checks.
    o.Version = "3.1.1";
    return o;
  }

  static Reply Json(std::string body, int status = 200) {
    return Reply{.status = status, .body = std::move(body), .content_type = kJSON};
  }

  // What the fake answers, by method.
  Reply Answer(const RecordedRequest& r) {
    // A body opening with "[" is a batch and always gets the same one-element array.
    if (r.body.starts_with("[")) return Json(R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
    const std::string m = Method(r);
    const std::string id = ID(r);
    if (m == "initialize") {
      // The session id header and protocol version returned here are what the handshake test
      // expects on later requests.
      Reply reply = Json(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})");
      reply.headers.emplace_back("Mcp-Session-Id", "sess-1");
      return reply;
    }
    if (m == "stream") {
      // An event stream with two events; the second has id 2 and is split over two data lines,
      // which the bridge must join into one output line.
      return Reply{.body = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
                           "data: {\"jsonrpc\":\"2.0\",\"id\":2,\n"
                           "data:  \"result\":{\"done\":true}}\n\n",
                   .content_type = "text/event-stream"};
    }
    // 202 with an empty body, so the bridge writes nothing for this notification.
    if (m == "notifications/initialized") return Reply{.status = 202, .content_type = kJSON};
    if (m == "refused") {
      // A 401 whose id is null; the bridge must answer the client with the request's own id.
      return Json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-31002,"message":"MCP 令牌不对"}})", 401);
    }
    // A non-JSON HTML body with status 500, which the bridge turns into a -32603 error.
    if (m == "broken") return Reply{.status = 500, .body = " <html>错</html>\n", .content_type = "text/html"};
    if (m == "slow") {
      // Stalls for slow_ before answering and echoes the request's id, so a reused id can be told
      // apart.
      return Reply{.body = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"slow":true}})",
                   .content_type = kJSON, .stall = slow_};
    }
    if (m == "echo") {
      // Reports the size of the received body, which proves the long line arrived whole.
      return Json(R"({"jsonrpc":"2.0","id":1,"result":{"size":)" + std::to_string(r.body.size()) + "}}");
    }
    // Any other method echoes its id and method name.
    return Json(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"method":")" + m + R"("}})");
  }

  std::vector<RecordedRequest> Posts() { return fake_.Requests(); }

  testsupport::ScopedTempDir dir_;
  FakeHttp fake_;
  fs::path base_;
  // 60 s exceeds Finish's 20 s limit, so a slow call ends in time only through cancellation or the
  // drain.
  std::chrono::milliseconds slow_ = 60s;
};

TEST_F(BridgeTest, RelaysEachKindOfAnswer) {
  Running b(Options());
  // Blank lines produce no POST and no output line.
  b.Send("\n   \n");  // blank lines are skipped
  // The spaces around the JSON are trimmed before posting.
  b.Send(R"(  {"jsonrpc":"2.0","id":1,"method":"ping"}  )" "\n");
  b.Send(R"({"jsonrpc":"2.0","id":2,"method":"stream"})" "\n");
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  b.Send(R"({"jsonrpc":"2.0","id":3,"method":"refused"})" "\n");
  b.Send(R"({"jsonrpc":"2.0","id":4,"method":"broken"})" "\n");
  b.Send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])" "\n");
  // Not posted; the bridge itself answers with -32700 and no id.
  b.Send("{not json\n");
  ASSERT_TRUE(b.Finish());

  std::vector<std::string> lines = b.Lines();
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","id":1,"result":{"method":"ping"}})"), 1u) << all;
  // Two events, one of them split over two data lines, each written on its own line.
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","method":"notifications/progress"})"), 1u) << all;
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","id":2,"result":{"done":true}})"), 1u) << all;
  // The 401 of the endpoint reaches the client with the request's id; its message is
  // also a diagnostic.
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","id":3,"error":{"code":-31002,"message":"MCP 令牌不对"}})"), 1u) << all;
  EXPECT_NE(b.Err().find("Tarnhold MCP： MCP 令牌不对\n"), std::string::npos) << b.Err();
  // An answer that is not JSON.
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"Tarnhold 返回了看不懂的内容（HTTP 500）"}})"), 1u) << all;
  EXPECT_NE(b.Err().find("（<html>错</html>）"), std::string::npos) << b.Err();
  // The batch's array answer; the line that is not JSON gets -32700 without id.
  EXPECT_EQ(Count(all, R"([{"jsonrpc":"2.0","id":1,"result":{}}])"), 1u) << all;
  EXPECT_EQ(Count(all, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"不是合法的 JSON：)"), 1u) << all;
  // The 202 wrote nothing: seven lines in all.
  EXPECT_EQ(lines.size(), 7u) << all;
  EXPECT_TRUE(b.Err().starts_with("Tarnhold MCP：把 stdio 转给 " + base_.string() + " 下运行着的 Tarnhold\n"));

  auto posts = Posts();
  // Eight sends minus the blank lines and the unparsable line leave six POSTs.
  ASSERT_EQ(posts.size(), 6u);
  // Trimmed, otherwise the line exactly as read.
  EXPECT_EQ(std::count_if(posts.begin(), posts.end(),
                          [](const auto& p) { return p.body == R"({"jsonrpc":"2.0","id":1,"method":"ping"})"; }),
            1);
  for (const auto& p : posts) {
    EXPECT_EQ(p.Header("Authorization"), "Bearer tok-123");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(p.Header("X-Tarnhold-Bridge"), "3.1.1");
  }
}

TEST_F(BridgeTest, CarriesTheHandshakeInLaterHeaders) {
  Running b(Options());
  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","clientInfo":{"name":"my tool"}}})" "\n");
  // Waiting for the initialize answer ensures the session id and version are known before the next
  // request.
  ASSERT_TRUE(Eventually([&] { return b.Lines().size() == 1; }));
  b.Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"服务器列表"}})" "\n");
  ASSERT_TRUE(Eventually([&] { return b.Lines().size() == 2; }));
  b.Send(R"({"jsonrpc":"2.0","id":3,"method":"resources/read","params":{"uri":"x://y","_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})" "\n");
  // A _meta version containing CRLF, which must not reach the headers.
  b.Send(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"bad\r\nX-Evil: 1"}}})" "\n");
  ASSERT_TRUE(b.Finish());
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 4u);
  // Requests 3 and 4 are sent without waiting and may arrive in either order; sorting by body puts
  // id 3 before id 4.
  std::sort(posts.begin() + 2, posts.end(), [](const auto& a, const auto& b) { return a.body < b.body; });
  const auto& init = posts[0];
  EXPECT_EQ(init.Header("Mcp-Method"), "initialize");
  EXPECT_EQ(init.Header("Mcp-Session-Id"), "");
  EXPECT_EQ(init.Header("MCP-Protocol-Version"), "");
  // The client name from initialize is sent on each request, with its space encoded as +.
  EXPECT_EQ(init.Header("X-Tarnhold-Client"), "my+tool");
  const auto& call = posts[1];
  EXPECT_EQ(call.Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(call.Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(call.Header("Mcp-Method"), "tools/call");
  // A non-ASCII tool name is sent in the =?base64?...?= form instead of raw bytes.
  EXPECT_EQ(call.Header("Mcp-Name"), "=?base64?5pyN5Yqh5Zmo5YiX6KGo?=");
  EXPECT_EQ(call.Header("X-Tarnhold-Client"), "my+tool");
  // A version named in _meta replaces the agreed one and leaves the session out.
  const auto& read = posts[2];
  EXPECT_EQ(read.Header("MCP-Protocol-Version"), "2026-07-28");
  EXPECT_EQ(read.Header("Mcp-Session-Id"), "");
  EXPECT_EQ(read.Header("Mcp-Name"), "x://y");
  // A value that would break the header block is not sent.
  const auto& odd = posts[3];
  EXPECT_EQ(odd.Header("MCP-Protocol-Version"), "");
  EXPECT_EQ(odd.Header("X-Evil"), "");
}

TEST_F(BridgeTest, ForwardsALongLineWholeAndALastLineWithoutLineFeed) {
  const std::string big(200 * 1024, 'x');
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{"pad":")" + big + "\"}}";
  Running b(Options());
  b.Send(line + "\n");
  // The last line has no line feed and is still forwarded once the input closes.
  b.Send(R"({"jsonrpc":"2.0","id":7,"method":"last"})");
  ASSERT_TRUE(b.Finish());
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  // Largest body first, so index 0 is the long line whatever order the POSTs came in.
  std::sort(posts.begin(), posts.end(), [](const auto& a, const auto& b) { return a.body.size() > b.body.size(); });
  EXPECT_EQ(posts[0].body, line);
  EXPECT_EQ(posts[1].body, R"({"jsonrpc":"2.0","id":7,"method":"last"})");
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The two answers may come in either order, so the joined text is searched.
  std::string all = lines[0] + lines[1];
  EXPECT_NE(all.find(R"("result":{"size":)" + std::to_string(line.size()) + "}"), std::string::npos);
  EXPECT_NE(all.find(R"({"jsonrpc":"2.0","id":7,"result":{"method":"last"}})"), std::string::npos);
}

TEST_F(BridgeTest, CancelledRequestsGetNoReply) {
  BridgeOptions o = Options();
  o.Drain = 10min;  // the bridge ends in time only when the cancellations ended the calls
  Running b(std::move(o));
  b.Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n");
  // Waiting until the fake has the first POST makes the cancellation hit a call in flight.
  ASSERT_TRUE(Eventually([&] { return fake_.Count("POST") == 1; }));
  b.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})" "\n");
  // The same id again: the older call ends without reply, the newer answers.
  b.Send(R"({"jsonrpc":"2.0","id":7,"method":"slow"})" "\n");
  // Waits for the second slow call, so the fast request below is the newer call with the same id.
  ASSERT_TRUE(Eventually([&] { return fake_.Count("POST") == 2; }));
  b.Send(R"({"jsonrpc":"2.0","id":7,"method":"fast"})" "\n");
  ASSERT_TRUE(Eventually([&] { return b.Lines().size() == 1; }));
  ASSERT_TRUE(b.Finish());
  EXPECT_EQ(b.Lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{"method":"fast"}})"});
  // The notice itself never reached the endpoint.
  EXPECT_EQ(fake_.Count("POST"), 3u);
  for (const auto& p : Posts()) EXPECT_EQ(p.body.find("notifications/cancelled"), std::string::npos);
}

TEST_F(BridgeTest, TheDrainWaitsForCallsThenCancelsThem) {
  {
    // A 200 ms stall finishes within the default drain, so its answer is still written.
    slow_ = 200ms;
    Running b(Options());
    b.Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n");
    ASSERT_TRUE(b.Finish());
    EXPECT_EQ(b.Lines(), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{"slow":true}})"});
  }
  {
    slow_ = 60s;
    BridgeOptions o = Options();
    o.Drain = 50ms;
    Running b(std::move(o));
    b.Send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n");
    // The count is 2 because the fake and its record are shared with the block above.
    ASSERT_TRUE(Eventually([&] { return fake_.Count("POST") == 2; }));
    ASSERT_TRUE(b.Finish());
    // The drain of 50 ms cancelled the 60 s call, so it gets no answer.
    EXPECT_TRUE(b.Lines().empty());
  }
}

TEST_F(BridgeTest, WithoutTheProgramEveryRequestFailsAndOneDiagnosticIsWritten) {
  fs::remove(dir_.path() / "data" / "mcp" / "runtime.json");
  Running b(Options());
  for (int i = 1; i <= 10; i++) {
    b.Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})" "\n");
  }
  // The batch fails too but gets no output line, which leaves ten lines.
  b.Send(R"([{"jsonrpc":"2.0","id":11,"method":"ping"}])" "\n");  // a batch: only the diagnostic
  ASSERT_TRUE(b.Finish());
  auto lines = b.Lines();
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& l : lines) {
    EXPECT_TRUE(l.starts_with(R"({"jsonrpc":"2.0","id":)")) << l;
    EXPECT_NE(l.find(R"(,"error":{"code":-31000,"message":"没有找到运行着的 Tarnhold：)"), std::string::npos) << l;
    // The client sees only the short message; the detail about the runtime file goes to the error
    // output.
    EXPECT_EQ(l.find("运行时文件"), std::string::npos) << "the detail stays on the error output";
  }
  EXPECT_EQ(Count(b.Err(), "没有运行时文件（Tarnhold 没打开，或者没打开 MCP 接口）"), 1u) << b.Err();
  // Two lines: the startup line and one diagnostic, although eleven requests failed.
  EXPECT_EQ(Count(b.Err(), "\n"), 2u) << b.Err();
  EXPECT_EQ(fake_.Count("POST"), 0u);
}

// The cases run in order on one fixture, so each setup overwrites the runtime file or base_ left
// by the one before.
TEST_F(BridgeTest, TheTokenGoesOnlyToTheProcessThatHoldsThePort) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string diagnostic;
  };
  // The parent is a live process other than this test, so it passes the liveness check and fails
  // the later ones.
  const int parent = ::getppid();
  const fs::path parent_dir = fs::read_symlink("/proc/" + std::to_string(parent) + "/exe").parent_path();
  const std::vector<Case> cases = {
      {"format", [&] { std::ofstream(dir_.path() / "data/mcp/runtime.json") << R"({"v":2,"pid":1,"port":1})"; },
       "运行时文件的格式不对"},
      {"gone", [&] { WriteRuntime(0x3ffffff0, fake_.port()); }, "运行时文件是上次留下的：进程 1073741808 不在了"},
      {"other folder", [&] { WriteRuntime(parent, fake_.port()); }, "不是这个文件夹下的 Tarnhold"},
      {"port held by another", [&] { WriteRuntime(parent, fake_.port()); base_ = parent_dir; },
       "运行时文件是上次留下的：端口 " + std::to_string(fake_.port()) + " 不是进程 " + std::to_string(parent) + " 在用"},
  };
  for (const Case& c : cases) {
    c.setup();
    Running b(Options());
    // A string id, which must come back with its quotes in the error.
    b.Send(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})" "\n");
    ASSERT_TRUE(b.Finish()) << c.name;
    auto lines = b.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find(R"({"jsonrpc":"2.0","id":"x","error":{"code":-31000,)"), std::string::npos) << c.name;
    EXPECT_NE(b.Err().find(c.diagnostic), std::string::npos) << c.name << ": " << b.Err();
  }
  // No case posted anything, so the token never left the process.
  EXPECT_EQ(fake_.Count("POST"), 0u);
}

TEST_F(BridgeTest, ATokenThatCannotBeReadIsRefusedBeforeSending) {
  // An Error result and an empty token; both must be refused before any POST.
  for (auto token : std::vector<Result<std::string>>{Error("密文坏了"), std::string()}) {
    BridgeOptions o = Options();
    o.Token = [token] { return token; };
    Running b(std::move(o));
    b.Send(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})" "\n");
    ASSERT_TRUE(b.Finish());
    auto lines = b.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":5,"error":{"code":-31002,"message":"读不出 Tarnhold 的 MCP 令牌：)")) << lines[0];
    // The empty string is a Result holding a value, so it tests true and expects the no-token
    // detail, while the Error expects its own message.
    EXPECT_NE(b.Err().find(token ? "（没有令牌）" : "（密文坏了）"), std::string::npos) << b.Err();
  }
  EXPECT_EQ(fake_.Count("POST"), 0u);
}

}  // namespace
}  // namespace th::mcp::bridge
