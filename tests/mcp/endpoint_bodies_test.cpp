// The MCP endpoint's bodies: the front's refusals before a body is read, sizes, batches,
// the bodies still arriving, which hold no turn and bounded memory together.
#include <gtest/gtest.h>
#include <malloc.h>

#include "mcp/endpoint_fixture.h"

namespace th::mcp::testing {
namespace {

using namespace std::chrono_literals;

// The heap in use now (small blocks and mapped ones).
size_t HeapInUse() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

TEST_F(EndpointTest, TheFrontRefusesBeforeReadingTheBody) {
  struct Case {
    std::string what;
    Req req;
    int status;
    int code;
  };
  Req get;
  get.method = "GET";
  Req lan;
  lan.peer = "192.168.1.20";
  Req host;
  host.headers["Host"] = "evil.example:27333";
  Req origin;
  origin.headers["Origin"] = "https://evil.example";
  Req null_origin;
  null_origin.headers["Origin"] = "null";
  Req wrong;
  wrong.headers["Authorization"] = "Bearer " + std::string(64, '0');
  Req none;
  none.headers["Authorization"] = "";
  const Case cases[] = {
      {"GET", get, 405, -32600},
      {"LAN peer", lan, 403, -31003},
      {"Host", host, 403, -31003},
      {"Origin", origin, 403, -31003},
      {"null Origin", null_origin, 403, -31003},
      {"wrong token", wrong, 401, -31002},
      {"no token", none, 401, -31002},
  };
  for (Case c : cases) {
    c.req.body = Call("ping");
    Got g = Send(c.req);
    EXPECT_EQ(g.status, c.status) << c.what;
    EXPECT_EQ(g.json["error"]["code"], c.code) << c.what;
    EXPECT_FALSE(g.json.contains("id")) << c.what;
    EXPECT_FALSE(bodyRead) << c.what;
  }
  EXPECT_EQ(Send(get).headers["Allow"], "POST");
  EXPECT_EQ(Send(wrong).headers["WWW-Authenticate"], "Bearer realm=\"Tarnhold MCP\"");

  Req local_origin;
  local_origin.headers["Origin"] = "http://localhost:5173";
  local_origin.body = Call("ping");
  EXPECT_EQ(Send(local_origin).status, 200);

  ASSERT_TRUE(svc->SetEnabled(false).ok());
  Req off;
  off.headers["Authorization"] = "";
  off.body = Call("ping");
  Got g = Send(off);
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.json["error"]["code"], -31001);
}

TEST_F(EndpointTest, BodiesAndBatches) {
  Req big;
  big.body = std::string(kMaxBody + 1, ' ');
  EXPECT_EQ(Send(big).status, 413);

  struct Case {
    std::string body;
    int status;
    std::string want;  // the error message's start, or "" for no body
  } cases[] = {
      {"", 400, "请求体不是合法的 JSON："},
      {"[]", 400, "批量请求是空的"},
      {"\"text\"", 400, "不是 JSON-RPC 消息（应为 JSON 对象）"},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, "不是合法的 JSON-RPC 2.0 消息"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, "请求的 id 只能是字符串或数字"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", 400, "params 应为 JSON 对象"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","method":"b"}])", 202, ""},
  };
  for (const Case& c : cases) {
    Req r;
    r.body = c.body;
    Got g = Send(r);
    EXPECT_EQ(g.status, c.status) << c.body;
    if (c.want.empty()) {
      EXPECT_TRUE(g.body.empty()) << c.body;
    } else {
      EXPECT_TRUE(g.json["error"]["message"].get<std::string>().starts_with(c.want))
          << c.body << " → " << g.body;
    }
  }
  Req null_id;
  null_id.body = R"({"jsonrpc":"2.0","id":null,"method":"ping"})";
  EXPECT_FALSE(Send(null_id).json.contains("id"));

  Req mixed;
  mixed.body = "[" + Call("ping", "{}", "\"a\"") + R"(,{"jsonrpc":"2.0","method":"n"}])";
  Got g = Send(mixed);
  EXPECT_EQ(g.status, 200);
  ASSERT_TRUE(g.json.is_array());
  ASSERT_EQ(g.json.size(), 1u);
  EXPECT_EQ(g.json[0]["id"], "a");
  EXPECT_EQ(g.json[0]["result"], OrderedJson::object());

  // A batch holds at most 64 messages: a small request can ask for a large reply.
  auto batch_of = [&](size_t n) {
    std::vector<std::string> calls;
    for (size_t i = 0; i < n; ++i) calls.push_back(Call("tools/list", "{}", std::to_string(i + 1)));
    Req r;
    r.body = "[" + util::Join(calls, ",") + "]";
    return r;
  };
  g = Send(batch_of(kMaxBatch));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.json.size(), kMaxBatch);
  g = Send(batch_of(kMaxBatch + 1));
  EXPECT_EQ(g.status, 413);
  EXPECT_EQ(g.json["error"]["code"], -32600);
  EXPECT_EQ(g.json["error"]["message"], "批量请求太大了（最多 64 条），请分几次发");

  // The count stops the reading: what follows the 65th message is never looked at.
  Req long_batch = batch_of(kMaxBatch + 1);
  long_batch.body.back() = ',';
  long_batch.body += "not json";
  g = Send(long_batch);
  EXPECT_EQ(g.status, 413);
  EXPECT_EQ(g.json["error"]["message"], "批量请求太大了（最多 64 条），请分几次发");

  Req modern_in_batch = Modern("tools/list");
  modern_in_batch.body = "[" + modern_in_batch.body + "]";
  g = Send(modern_in_batch);
  EXPECT_EQ(g.json[0]["error"]["message"], "2026-07-28 不支持批量请求：一次只发一条");
}

TEST_F(EndpointTest, ABodyOfTinyValuesIsRefusedBeforeItsTreeOutgrowsTheBody) {
  // Half a million zeros: two bytes of text each, near a hundred bytes each decoded.
  auto call_with = [&](size_t values) {
    std::string list(2 * values - 1, ',');
    for (size_t i = 0; i < list.size(); i += 2) list[i] = '0';
    Req r;
    r.body = Call("tools/call", R"({"name":"demo_info","arguments":{"v":[)" + list + "]}}");
    return r;
  };
  Req huge = call_with(512 * 1024);
  const size_t before = HeapInUse();
  size_t peak = before;
  onHeader = [&] { peak = std::max(peak, HeapInUse()); };
  Got g = Send(huge);
  onHeader = nullptr;
  EXPECT_EQ(g.status, 413);
  EXPECT_EQ(g.json["error"]["code"], -32600);
  EXPECT_EQ(g.json["error"]["message"], "请求体里的 JSON 值太多了（最多 65536 个），请分几次发");
  EXPECT_LT(peak - before, 4 * huge.body.size());

  // Up to the bound (the message itself holds eight values) the call is read and answered.
  g = Send(call_with(kMaxBodyValues - 8));
  EXPECT_EQ(g.status, 200) << g.body;
  g = Send(call_with(kMaxBodyValues - 7));
  EXPECT_EQ(g.status, 413);
}

// Requests whose bodies stop arriving at a point the test chooses, until it lets them go.
class Held {
 public:
  explicit Held(std::function<bool(size_t delivered, size_t size)> stop_at) : stop_at_(stop_at) {}
  ~Held() { Go(); }
  // Sends `r` on a thread of its own through `send`.
  void Send(std::function<Got(Req)> send, Req r) {
    r.reading = [this, size = r.body.size()](size_t delivered) {
      if (!stop_at_(delivered, size)) return;
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return go_; });
    };
    got_.push_back(std::async(std::launch::async, [send, r] { return send(r); }));
  }
  bool AllWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return waiting_ == static_cast<int>(got_.size()); });
  }
  void Go() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }
  std::vector<std::future<Got>>& got() { return got_; }

 private:
  std::function<bool(size_t, size_t)> stop_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool go_ = false;
  std::vector<std::future<Got>> got_;
};

TEST_F(EndpointTest, ABodyStillArrivingHoldsNoTurn) {
  // More bodies than turns stop before their first byte; a complete one is answered.
  Held held([](size_t delivered, size_t) { return delivered == 0; });
  Req slow;
  slow.body = Call("ping");
  for (int i = 0; i < kMaxParses + 2; ++i) held.Send(sender(), slow);
  ASSERT_TRUE(held.AllWaiting());
  Req quick;
  quick.body = Call("ping");
  Got g = Send(quick);
  EXPECT_EQ(g.status, 200) << g.body;
  held.Go();
  for (auto& f : held.got()) EXPECT_EQ(f.get().status, 200);
}

TEST_F(EndpointTest, BodiesStillArrivingHoldBoundedMemoryTogether) {
  // Bodies of the largest size, each stopped before its last piece, up to the bound.
  Held held([](size_t delivered, size_t size) { return delivered + kPiece >= size; });
  Req large;
  large.body = Call("ping");
  large.body.resize(kMaxBody, ' ');
  const size_t fit = kArrivingBytes / (kMaxBody - kPiece);
  for (size_t i = 0; i < fit; ++i) held.Send(sender(), large);
  ASSERT_TRUE(held.AllWaiting());
  EXPECT_EQ(ArrivingBodyBytes(), fit * (kMaxBody - kPiece));
  // One more large body would pass the bound; a small one still fits.
  Got busy = Send(large);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["Retry-After"], "2");
  EXPECT_EQ(busy.json["error"]["message"], "Tarnhold 同时收到的 MCP 请求太多了，请过几秒再试");
  Req quick;
  quick.body = Call("ping");
  EXPECT_EQ(Send(quick).status, 200);
  held.Go();
  for (auto& f : held.got()) EXPECT_EQ(f.get().status, 200);
  EXPECT_EQ(ArrivingBodyBytes(), 0u);
}

}  // namespace
}  // namespace th::mcp::testing
