// Chat against the scripted fake provider: retries, waits, downgrades, stalls, breaks,
// and the exact bodies sent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "ai/client.h"
#include "ai/errors.h"
#include "ai/wire.h"
#include "ai_support.h"
#include "support/eventually.h"
#include "util/thread_start.h"

namespace th::ai {
namespace {

using std::chrono::milliseconds;
using testing::kKey;
using testing::OaiDelta;
using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::SSE;

// One SSE chunk with usage and no choices carries no text, so a stream that breaks or stalls after
// it is still retried.
const std::string kUsageOnly =
    SSE(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":0}})");

// A plain, non-streamed reply with the given status, JSON body and headers.
AIReply Status(int status, std::string body = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
  return AIReply{.status = status, .headers = std::move(headers), .content_type = "application/json",
                 .body = std::move(body)};
}

// A complete stream: one text delta, a stop finish, usage and [DONE]. Passing scenarios expect its
// default text.
AIReply OkText(std::string text = "好的") {
  return AIReply{.steps = {{.raw = OaiDelta(text)},
                           {.raw = SSE(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")},
                           {.raw = kUsageOnly},
                           {.raw = SSE("[DONE]")}}};
}

std::string Repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += text;
  return out;
}

// One scripted run of Chat: the fake serves the replies, and the fields after idle are what the
// run must show.
struct Scenario {
  std::string name;
  std::vector<AIReply> replies;
  // Becomes cfg.IdleTimeout; the stall scenarios use 150 ms so that a silent reply ends quickly.
  Duration idle{std::chrono::seconds(20)};
  // Expectations.
  size_t requests;
  // Each wait Chat asked of Sleep, in order; retries here wait 1000 ms, then 2000 ms.
  std::vector<Duration> waits;
  std::vector<int> retries;  // Attempt of each "retry" event
  bool ok = false;
  // Whether a result marked Partial comes back beside the error.
  bool partial = false;
  std::string err;  // the error text (exact), when not ok
};

TEST(Chat, OpenAIScenarios) {
  // The key sits in the provider's error text, so the expected message can prove that it is masked
  // as ***.
  const std::string body503 = std::string(R"({"error":{"message":"down, key )") + kKey + R"("}})";
  // Three requests are the limit: two retries, after 1000 and 2000 ms. A Retry-After of 5 seconds
  // is waited as given, 0.5 is raised to 1000 ms, and 31 ends the call at once. A stall or break
  // before any text is retried; after text the reply is partial and never retried. The
  // stream_options 400 is a downgrade, resent once with no wait and no retry event.
  const Scenario cases[] = {
      {.name = "503 three times",
       .replies = {Status(503, body503)},
       .requests = 3,
       .waits = {milliseconds(1000), milliseconds(2000)},
       .retries = {1, 2},
       .err = "服务商暂时出了问题（HTTP 503）：down, key ***"},
      {.name = "429 retry-after 5",
       .replies = {Status(429, "", {{"Retry-After", "5"}}), OkText()},
       .requests = 2, .waits = {milliseconds(5000)}, .retries = {1}, .ok = true},
      {.name = "429 retry-after 31",
       .replies = {Status(429, "slow", {{"Retry-After", "31"}}), OkText()},
       .requests = 1,
       .err = "请求太频繁，或者服务商那边的额度用完了（HTTP 429）：slow"},
      {.name = "429 retry-after 0.5",
       .replies = {Status(429, "", {{"Retry-After", "0.5"}}), OkText()},
       .requests = 2, .waits = {milliseconds(1000)}, .retries = {1}, .ok = true},
      {.name = "401",
       .replies = {Status(401, R"({"error":{"type":"invalid_api_key","message":"Incorrect API key provided: )" +
                                   std::string(kKey) + R"("}})")},
       .requests = 1,
       .err = "Key 不对或已失效（HTTP 401，invalid_api_key）：Incorrect API key provided: ***"},
      {.name = "stall before headers",
       .replies = {AIReply{.head_delay = std::chrono::minutes(5)}},
       .idle = milliseconds(150),
       .requests = 3, .waits = {milliseconds(1000), milliseconds(2000)}, .retries = {1, 2},
       .err = "连不上服务商：等待响应超时"},
      {.name = "stall after usage only",
       .replies = {AIReply{.steps = {{.raw = kUsageOnly}}, .stall = true}, OkText()},
       .idle = milliseconds(150),
       .requests = 2, .waits = {milliseconds(1000)}, .retries = {1}, .ok = true},
      {.name = "stall after text",
       .replies = {AIReply{.steps = {{.raw = OaiDelta("半句")}}, .stall = true}},
       .idle = milliseconds(150),
       .requests = 1, .partial = true,
       .err = "回复中途断开：连不上服务商：长时间没有收到新数据"},
      {.name = "break after usage only",
       .replies = {AIReply{.steps = {{.raw = kUsageOnly}}, .close = true}, OkText()},
       .requests = 2, .waits = {milliseconds(1000)}, .retries = {1}, .ok = true},
      {.name = "end without done after text",
       .replies = {AIReply{.steps = {{.raw = OaiDelta("半句")}}}},
       .requests = 1, .partial = true, .err = "回复中途断开：连接被关闭"},
      {.name = "end without anything",
       .replies = {AIReply{.steps = {{.raw = ": ping\n\n"}}}},
       .requests = 3, .waits = {milliseconds(1000), milliseconds(2000)}, .retries = {1, 2},
       .err = "连不上服务商：连接被关闭，没有收到回复"},
      {.name = "400 stream_options downgrade",
       .replies = {Status(400, R"({"error":{"message":"Unrecognized request argument: stream_options"}})"),
                   OkText()},
       .requests = 2, .ok = true},
      {.name = "error object inside the stream",
       .replies = {AIReply{.steps = {{.raw = SSE(R"({"error":{"type":"rate_limit_exceeded","message":"later"}})")}}},
                   OkText()},
       .requests = 2, .waits = {milliseconds(1000)}, .retries = {1}, .ok = true},
      {.name = "an error document instead of a stream, said once",
       .replies = {AIReply{.content_type = "application/json",
                           .body = R"({"error":{"message":"账户余额不足，请充值后再试","type":"insufficient_quota"}})"},
                   OkText()},
       .requests = 1,
       .err = "服务商返回错误（HTTP 200，insufficient_quota）：账户余额不足，请充值后再试"},
      {.name = "an HTML page instead of a stream, shown once",
       .replies = {AIReply{.content_type = "text/html",
                           .body = "<html>\r\n  <body>\x01"
                                   "Bad\xE2\x80\x8B gateway</body>\n</html>\n"},
                   OkText()},
       .requests = 1,
       .err = "服务商返回的内容看不懂（不是事件流）：Bad gateway"},
      {.name = "an empty body, said once",
       .replies = {AIReply{.content_type = "text/plain"}, OkText()},
       .requests = 1,
       .err = "服务商返回的内容是空的"},
      {.name = "a long text is cut and keeps the key hidden",
       .replies = {AIReply{.content_type = "text/plain", .body = std::string(kKey) + "\n" + Repeat("错", 250)},
                   OkText()},
       .requests = 1,
       .err = "服务商返回的内容看不懂（不是事件流）：*** " + Repeat("错", 196) + "…"},
      {.name = "network_error finish without content",
       .replies = {AIReply{.steps = {{.raw = SSE(R"({"choices":[{"delta":{},"finish_reason":"network_error"}]})")}}}},
       .requests = 3, .waits = {milliseconds(1000), milliseconds(2000)}, .retries = {1, 2},
       .err = "服务商暂时出了问题（HTTP 500，network_error）：服务商推理出错"},
  };
  // Each scenario gets a fresh fake and a client whose Sleep only records, so retries cost no
  // time.
  for (const Scenario& s : cases) {
    SCOPED_TRACE(s.name);
    testsupport::FakeAI fake;
    fake.Script("/chat/completions", s.replies);
    testing::Waits waits;
    Config cfg = testing::BaseConfig(fake, kOpenAI, true);
    cfg.IdleTimeout = s.idle;
    cfg.Sleep = waits.fn();
    auto c = testing::MustClient(cfg);
    Conversation conv = testing::Asking(*c);
    testing::Recorder rec;
    Outcome out = c->Chat({}, conv, rec.fn());
    // The counts show what was retried: the 401, the 31-second Retry-After and every body that is
    // no event stream are sent once. The long text is cut to 200 characters (the masked key, a
    // space, then 196 of the 250), plus an ellipsis.
    EXPECT_EQ(fake.Count("/chat/completions"), s.requests);
    // This is vector equality, so cases with no retry expect no wait at all.
    EXPECT_EQ(waits.seen, s.waits);
    std::vector<int> retries;
    for (const Event& e : rec.events) {
      if (e.Type == "retry") {
        retries.push_back(e.Attempt);
        // Retry events carry the error text, and it must not hold the key either.
        EXPECT_EQ(e.Err.find(kKey), std::string::npos);
      }
    }
    EXPECT_EQ(retries, s.retries);
    EXPECT_EQ(out.ok(), s.ok);
    // Success means OkText's text, no Partial flag, and a result the conversation accepts.
    if (s.ok) {
      ASSERT_TRUE(out.result);
      EXPECT_EQ(out.result->Text, "好的");
      EXPECT_FALSE(out.result->Partial);
      EXPECT_TRUE(conv.AddResult(*out.result));
    } else {
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->message(), s.err);
      // has_value must match partial exactly: failures before any text return no result.
      EXPECT_EQ(out.result.has_value(), s.partial);
      // A partial result keeps the text received before the break and carries errPartial with no
      // hint, and the conversation refuses it.
      if (s.partial) {
        EXPECT_TRUE(out.result->Partial);
        EXPECT_EQ(out.result->Text, "半句");
        EXPECT_TRUE(out.err->Is(errPartial));
        EXPECT_EQ(hintOf(*out.err), "");
        EXPECT_FALSE(conv.AddResult(*out.result));
      }
    }
    // Only this case checks bodies: the first request carries stream_options and the resent one
    // drops it.
    if (s.name == "400 stream_options downgrade") {
      auto reqs = fake.Requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_NE(reqs[0].body.find("stream_options"), std::string::npos);
      EXPECT_EQ(reqs[1].body.find("stream_options"), std::string::npos);
    }
  }
}

TEST(Chat, BreakAfterTextIsPartialNotRetried) {
  testsupport::FakeAI fake;
  // The OkText queued after the break must never be asked for, because a break after text is not
  // retried.
  fake.Script("/chat/completions", {AIReply{.steps = {{.raw = OaiDelta("半句")}}, .close = true}, OkText()});
  testing::Waits waits;
  Config cfg = testing::BaseConfig(fake, kOpenAI, true);
  cfg.Sleep = waits.fn();
  auto c = testing::MustClient(cfg);
  Conversation conv = testing::Asking(*c);
  Outcome out = c->Chat({}, conv, nullptr);
  EXPECT_EQ(fake.Count(), 1u);
  ASSERT_TRUE(out.result && out.err);
  EXPECT_TRUE(out.result->Partial);
  EXPECT_EQ(out.result->Text, "半句");
  // No usage chunk arrived before the break, so usage is an estimate.
  EXPECT_TRUE(out.result->Usage.Estimated);
  EXPECT_TRUE(out.err->Is(errPartial));
  EXPECT_TRUE(out.err->message().starts_with("回复中途断开：连不上服务商：")) << out.err->message();
}

TEST(Chat, Checks) {
  testsupport::FakeAI fake;
  // Two clients share one fake, over different protocols.
  auto c = testing::MustClient(testing::BaseConfig(fake, kOpenAI, true));
  auto other = testing::MustClient(testing::BaseConfig(fake, kAnthropic, true));
  Conversation conv = testing::Asking(*other);
  // The kOpenAI client refuses a conversation made by the kAnthropic client.
  EXPECT_EQ(c->Chat({}, conv, nullptr).err->message(),
            "会话和客户端的协议对不上（换了服务商要开新会话）");
  Config noModel = testing::BaseConfig(fake, kOpenAI, true);
  // A model of only spaces counts as no model.
  noModel.Model = "  ";
  Conversation q = testing::Asking(*c);
  EXPECT_EQ(testing::MustClient(noModel)->Chat({}, q, nullptr).err->message(), "还没选模型");
  auto empty = c->NewConversation("", {});
  // An empty system prompt and no user message leave nothing to answer.
  EXPECT_EQ(c->Chat({}, *empty, nullptr).err->message(), "会话里没有等着回复的消息");
  // None of these checks reaches the fake.
  EXPECT_EQ(fake.Count(), 0u);
}

// Without a thread for its idle watchdog nothing could end a stalled reply, so the
// request is not made: both protocols fail at once with the reason and are not retried;
// with threads again the same request goes through.
TEST(Chat, NoRequestWithoutItsWatchdog) {
  for (const char* proto : {kOpenAI, kAnthropic}) {
    SCOPED_TRACE(proto);
    testsupport::FakeAI fake;
    auto c = testing::MustClient(testing::BaseConfig(fake, proto, true));
    Conversation conv = testing::Asking(*c);
    {
      // While failure lives, thread starts are refused; refused() shows that Chat tried exactly
      // one, before any request.
      util::ThreadStartFailure failure;
      Outcome out = c->Chat({}, conv, nullptr);
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err->message(), "没有向服务商发出请求：" + util::ThreadStartError().message());
      EXPECT_EQ(failure.refused(), 1);
    }
    // Zero requests for either protocol, so no retry was attempted.
    EXPECT_EQ(fake.Count(), 0u);
  }
  testsupport::FakeAI fake;
  // The fresh fake is scripted with one OkText, which the call must take in a single request.
  fake.Script("/chat/completions", {OkText("好的")});
  auto c = testing::MustClient(testing::BaseConfig(fake, kOpenAI, true));
  Conversation conv = testing::Asking(*c);
  Outcome out = c->Chat({}, conv, nullptr);
  EXPECT_FALSE(out.err) << out.err->message();
  EXPECT_EQ(fake.Count(), 1u);
}

TEST(Chat, CallerCancelEndsAStalledReplyAtOnce) {
  testsupport::FakeAI fake;
  // Headers are held back for five minutes, so the call must end on the cancel, long before
  // BaseConfig's 20-second idle timeout would end it.
  fake.Script("/chat/completions", {AIReply{.head_delay = std::chrono::minutes(5)}});
  auto c = testing::MustClient(testing::BaseConfig(fake, kOpenAI, true));
  Conversation conv = testing::Asking(*c);
  std::stop_source src;
  // Cancelled once the provider holds the request, however long a busy machine took to send it.
  std::jthread canceller([&] {
    testsupport::Eventually([&] { return fake.Count() >= 1; });
    src.request_stop();
  });
  Outcome out = c->Chat(src.get_token(), conv, nullptr);
  ASSERT_TRUE(out.err);
  // A cancel is reported as ErrCanceled, and with Count still 1 it was not retried.
  EXPECT_TRUE(out.err->Is(ErrCanceled));
  EXPECT_EQ(fake.Count(), 1u);
}

TEST(Chat, KeyMaskedInTransportErrors) {
  Config cfg;
  cfg.Protocol = kOpenAI;
  // A closed port, with the key inside the URL so that the transport's text holds it.
  cfg.BaseURL = std::string("http://127.0.0.1:1/") + kKey;
  cfg.Key = kKey;
  cfg.Model = "m";
  testing::Waits waits;
  // Sleep only records, so the two retries against the closed port take no time.
  cfg.Sleep = waits.fn();
  auto c = testing::MustClient(cfg);
  Conversation conv = testing::Asking(*c);
  testing::Recorder rec;
  Outcome out = c->Chat({}, conv, rec.fn());
  ASSERT_TRUE(out.err);
  // A refused connection is a NetError and is retried twice: three attempts and two retry events.
  EXPECT_NE(out.err->DetailOf<NetError>(), nullptr);
  EXPECT_EQ(out.err->message().find(kKey), std::string::npos) << out.err->message();
  EXPECT_NE(out.err->message().find("***"), std::string::npos) << out.err->message();
  EXPECT_EQ(rec.Count("retry"), 2u);
  for (const Event& e : rec.events) EXPECT_EQ(e.Err.find(kKey), std::string::npos);
  // ListModels over the same URL must mask the key in its error too.
  auto models = c->ListModels({});
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().message().find(kKey), std::string::npos);
}

// Anything over its size limit is a NetError (retried like one), never a crash.
TEST(Chat, OversizedRepliesAreNetErrors) {
  struct Case {
    std::string name;
    bool stream;
    AIReply reply;
    std::string err;
  };
  // A single data line of 16 MiB, past the limit for one SSE line.
  const Case cases[] = {
      {"stream line over 16 MiB", true,
       AIReply{.steps = {{.raw = "data: " + std::string(16u << 20, 'x') + "\n\n"}}},
       "连不上服务商：SSE 单行过长"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeAI fake;
    fake.Script("/chat/completions", {c.reply});
    testing::Waits waits;
    Config cfg = testing::BaseConfig(fake, kOpenAI, c.stream);
    cfg.Sleep = waits.fn();
    auto cl = testing::MustClient(cfg);
    Conversation conv = testing::Asking(*cl);
    Outcome out = cl->Chat({}, conv, nullptr);
    ASSERT_TRUE(out.err);
    EXPECT_FALSE(out.result);
    EXPECT_NE(out.err->DetailOf<NetError>(), nullptr);
    EXPECT_EQ(out.err->message(), c.err);
    // Three requests: the oversized line is retried like any other NetError.
    EXPECT_EQ(fake.Count(), 3u);
  }
  // A whole body is read up to 32 MiB; one byte more fails the read (then a NetError
  // through cutErr, as for the stream above).
  std::string body;
  // readAll appends each chunk to body and checks the total against kMaxBody. kMaxBody - 1 bytes
  // pass, one more byte reaching kMaxBody exactly also passes, and the next byte fails.
  readAll read{&body};
  EXPECT_TRUE(read(std::string(kMaxBody - 1, ' ')).ok());
  EXPECT_TRUE(read(" ").ok());
  th::Status over = read(" ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "响应太大");
}

// The fixture scenario of acceptance runs, over both protocols: text deltas, a tool
// call, then a text answer with usage.
TEST(Chat, ToolThenTextScenarioFile) {
  // The fixture is read from the source tree through TH_SOURCE_DIR, and the test requires
  // LoadScenario to return an empty message.
  std::ifstream in(std::string(TH_SOURCE_DIR) + "/tests/fixtures/fakeai/tool_then_text.json");
  std::stringstream text;
  text << in.rdbuf();
  testsupport::FakeAI fake;
  ASSERT_EQ(fake.LoadScenario(text.str()), "");
  for (const Protocol& p : {std::string(kOpenAI), std::string(kAnthropic)}) {
    SCOPED_TRACE(p);
    Config cfg = testing::BaseConfig(fake, p, true);
    // kAnthropic uses the bare base here instead of BaseConfig's /v1/ suffix.
    if (p == kAnthropic) cfg.BaseURL = fake.base();
    auto c = testing::MustClient(cfg);
    Conversation conv = testing::Asking(*c, "有几个服务器？",
                                        {Tool{.Name = "instance_list", .Schema = R"({"type":"object"})"}});
    testing::Recorder rec;
    Outcome first = c->Chat({}, conv, rec.fn());
    ASSERT_TRUE(first.ok()) << first.err->message();
    EXPECT_EQ(first.result->Text, "我先看看服务器列表。");
    EXPECT_EQ(first.result->Stop, "tool_use");
    ASSERT_EQ(first.result->ToolCalls.size(), 1u);
    EXPECT_EQ(first.result->ToolCalls[0].Name, "instance_list");
    EXPECT_EQ(first.result->ToolCalls[0].Args, R"({"all":true})");
    // Text may arrive in several events; the tool call comes as one start, two argument deltas and
    // one done.
    EXPECT_GE(rec.Count("text"), 1u);
    EXPECT_EQ(rec.Count("tool_start"), 1u);
    EXPECT_EQ(rec.Count("tool_delta"), 2u);
    EXPECT_EQ(rec.Count("tool_done"), 1u);
    EXPECT_GE(rec.Count("usage"), 1u);
    ASSERT_TRUE(conv.AddResult(*first.result));
    // The tool's output answers the call by its ID, and the second Chat then replies with text and
    // stop end.
    ASSERT_TRUE(conv.AddToolResults({{.ID = first.result->ToolCalls[0].ID, .Content = "[\"a\",\"b\"]"}}));
    Outcome second = c->Chat({}, conv, nullptr);
    ASSERT_TRUE(second.ok()) << second.err->message();
    EXPECT_EQ(second.result->Text, "一共有 2 个服务器，都在运行。");
    EXPECT_EQ(second.result->Stop, "end");
    EXPECT_GT(second.result->Usage.Total(), 0);
    // Usage came from the provider this time, so it is not estimated.
    EXPECT_FALSE(second.result->Usage.Estimated);
    auto models = c->ListModels({});
    ASSERT_TRUE(models.ok()) << models.error().message();
    // ListModels on the same fake must return models for both protocols.
    EXPECT_FALSE(models->empty());
  }
}

}  // namespace
}  // namespace th::ai
