// The Anthropic-style protocol: stream transcripts (fallback, server tools, refusal,
// errors, missing message_stop), whole replies, model pages and downgrades in Chat.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/errors.h"
#include "ai_support.h"

namespace th::ai {
namespace {

using std::chrono::milliseconds;
using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::SSE;

// A message_start event; its usage defaults to 50 input and 1 output tokens, and its model to c-1.
std::string Start(const std::string& model = "c-1", const std::string& usage = R"({"input_tokens":50,"output_tokens":1})") {
  return R"({"type":"message_start","message":{"model":")" + model + R"(","usage":)" + usage + "}}";
}
// These build the event JSON for block i of the stream, and Transcript sends each one as an SSE
// event.
std::string BlockStart(int i, const std::string& block) {
  return R"({"type":"content_block_start","index":)" + std::to_string(i) + R"(,"content_block":)" + block + "}";
}
std::string Delta(int i, const std::string& delta) {
  return R"({"type":"content_block_delta","index":)" + std::to_string(i) + R"(,"delta":)" + delta + "}";
}
std::string Stop(int i) { return R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"; }
// extra is spliced into delta right after stop_reason, as stop_details are; output_tokens is
// always 30.
std::string MsgDelta(const std::string& reason, const std::string& extra = "") {
  return R"({"type":"message_delta","delta":{"stop_reason":")" + reason + "\"" + extra +
         R"(},"usage":{"output_tokens":30}})";
}
const std::string kMsgStop = R"({"type":"message_stop"})";

// Each event goes out as SSE named by its first "type" value, and close is passed to the reply
// unchanged.
AIReply Transcript(const std::vector<std::string>& events, bool close = false) {
  AIReply r;
  for (const std::string& e : events) {
    std::string type;
    auto p = e.find("\"type\":\"");
    // For {"type":"message_stop"}, the 8 characters of "type":" are skipped and the name runs to
    // the next quote: message_stop. The outer type comes first in every event built here, so
    // nested block types are never picked.
    if (p != std::string::npos) type = e.substr(p + 8, e.find('"', p + 8) - p - 8);
    r.steps.push_back(AIStep{.raw = SSE(e, type)});
  }
  r.close = close;
  return r;
}

struct ClaudeReply {
  Outcome out;
  testing::Recorder rec;
  size_t requests = 0;
  std::vector<testsupport::RecordedRequest> reqs;
};

// Runs one Chat on a fresh fake that serves the replies at /v1/messages. Only Fallback and Eager
// are taken from extra, and Sleep just records, so retries don't wait.
ClaudeReply Chat1(std::vector<AIReply> replies, Config extra = {}, std::vector<Tool> tools = {}) {
  testsupport::FakeAI fake;
  fake.Script("/v1/messages", std::move(replies));
  Config cfg = testing::BaseConfig(fake, kAnthropic, true);
  cfg.Fallback = extra.Fallback;
  cfg.Eager = extra.Eager;
  testing::Waits waits;
  cfg.Sleep = waits.fn();
  auto c = testing::MustClient(cfg);
  Conversation conv = testing::Asking(*c, "问", std::move(tools));
  ClaudeReply r;
  r.out = c->Chat({}, conv, r.rec.fn());
  r.reqs = fake.Requests();
  // requests is the number of bodies the fake recorded.
  r.requests = r.reqs.size();
  return r;
}

TEST(Claude, TextToolAndEcho) {
  ClaudeReply r = Chat1({Transcript({Start(), BlockStart(0, R"({"type":"text","text":""})"),
                                Delta(0, R"({"type":"text_delta","text":"看 <看>"})"), Stop(0),
                                BlockStart(1, R"({"type":"tool_use","id":"tu1","name":"f","input":{}})"),
                                Delta(1, R"({"type":"input_json_delta","partial_json":"{\"a\": "})"),
                                Delta(1, R"({"type":"input_json_delta","partial_json":"1}"})"), Stop(1),
                                MsgDelta("tool_use"), kMsgStop})});
  ASSERT_TRUE(r.out.ok()) << r.out.err->message();
  const Result& res = *r.out.result;
  EXPECT_EQ(res.Text, "看 <看>");
  EXPECT_EQ(res.Stop, "tool_use");
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  // The two fragments are joined and re-serialised: {"a": 1} becomes {"a":1}.
  EXPECT_EQ(res.ToolCalls[0].Args, R"({"a":1})");
  // echo holds the assistant turn; in streamed replies its keys come out sorted, while WholeReply
  // keeps the reply's order.
  EXPECT_EQ(res.echo,
            R"({"role":"assistant","content":[{"text":"看 <看>","type":"text"},)"
            R"({"id":"tu1","input":{"a":1},"name":"f","type":"tool_use"}]})");
  EXPECT_EQ(res.Usage.Input, 50);
  EXPECT_EQ(res.Usage.Output, 30);
  // The order is: usage from message_start, the text, the start with its input, each raw fragment,
  // the done call with joined arguments, then the closing usage.
  EXPECT_EQ(r.rec.Lines(),
            (std::vector<std::string>{"usage", "text:看 <看>", "tool_start#0[tu1,f,{}]",
                                      "tool_delta:{\"a\": #0", "tool_delta:1}#0",
                                      "tool_done#0[tu1,f,{\"a\":1}]", "usage"}));
}

TEST(Claude, ToolInputCases) {
  // Unjoinable fragments: {} with a reason; no fragments: the start's input.
  ClaudeReply r = Chat1({Transcript({Start(), BlockStart(0, R"({"type":"tool_use","id":"a","name":"f","input":{}})"),
                                Delta(0, R"({"type":"input_json_delta","partial_json":"{\"a\":"})"), Stop(0),
                                BlockStart(1, R"({"type":"tool_use","id":"b","name":"g","input":{"k": "v"}})"),
                                Stop(1), MsgDelta("tool_use"), kMsgStop})});
  ASSERT_TRUE(r.out.ok());
  const auto& calls = r.out.result->ToolCalls;
  ASSERT_EQ(calls.size(), 2u);
  // {"a": alone can't be parsed, so Args becomes {}, Bad gives the reason, Raw keeps the fragment,
  // and echo sends {} as the input.
  EXPECT_EQ(calls[0].Args, "{}");
  EXPECT_TRUE(calls[0].Bad.starts_with("参数不是合法的 JSON：")) << calls[0].Bad;
  EXPECT_EQ(calls[0].Raw, "{\"a\":");
  // With no fragments, the start's input is used with its spaces removed.
  EXPECT_EQ(calls[1].Args, R"({"k":"v"})");
  EXPECT_EQ(calls[1].Bad, "");
  EXPECT_NE(r.out.result->echo.find(R"({"id":"a","input":{},"name":"f","type":"tool_use"})"), std::string::npos)
      << r.out.result->echo;
}

TEST(Claude, FallbackAfterToolUseAndThinking) {
  ClaudeReply r = Chat1({Transcript({Start(),
                                BlockStart(0, R"({"type":"thinking","thinking":""})"),
                                Delta(0, R"({"type":"thinking_delta","thinking":"想"})"),
                                Delta(0, R"({"type":"signature_delta","signature":"sig"})"), Stop(0),
                                BlockStart(1, R"({"type":"tool_use","id":"t1","name":"f","input":{}})"), Stop(1),
                                BlockStart(2, R"({"type":"server_tool_use","id":"s1","name":"web_search","input":{}})"), Stop(2),
                                BlockStart(3, R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})"), Stop(3),
                                BlockStart(4, R"({"type":"server_tool_use","id":"s2","name":"web_search","input":{}})"), Stop(4),
                                BlockStart(5, R"({"type":"fallback","to":{"model":"c-backup"}})"), Stop(5),
                                BlockStart(6, R"({"type":"text","text":""})"),
                                Delta(6, R"({"type":"text_delta","text":"答"})"), Stop(6),
                                MsgDelta("end_turn"), kMsgStop})});
  ASSERT_TRUE(r.out.ok());
  const Result& res = *r.out.result;
  EXPECT_EQ(res.Reasoning, "想");
  EXPECT_EQ(res.Text, "答");
  // The thinking, the tool_use and s2 (a server call with no result) are left out of ToolCalls and
  // echo. The reasoning text stays in Result, and echo keeps s1, its result, the fallback block
  // and the later text.
  EXPECT_TRUE(res.ToolCalls.empty());
  EXPECT_EQ(res.echo,
            R"({"role":"assistant","content":[)"
            R"({"id":"s1","input":{},"name":"web_search","type":"server_tool_use"},)"
            R"({"content":[],"tool_use_id":"s1","type":"web_search_tool_result"},)"
            R"({"to":{"model":"c-backup"},"type":"fallback"},)"
            R"({"text":"答","type":"text"}]})");
  // One fallback event, naming the model from the block's to.model.
  EXPECT_EQ(r.rec.Count("fallback"), 1u);
  EXPECT_EQ(r.rec.events[std::distance(r.rec.events.begin(),
                                       std::find_if(r.rec.events.begin(), r.rec.events.end(),
                                                    [](const Event& e) { return e.Type == "fallback"; }))]
                .Model,
            "c-backup");
}

TEST(Claude, RefusalWithStopDetails) {
  ClaudeReply r = Chat1({Transcript({Start(), BlockStart(0, R"({"type":"tool_use","id":"t","name":"f","input":{}})"), Stop(0),
                                MsgDelta("refusal", R"(,"stop_details":{"category":"cyber","explanation":"不行"})"),
                                kMsgStop})});
  ASSERT_TRUE(r.out.ok());
  const Result& res = *r.out.result;
  EXPECT_EQ(res.Stop, "refusal");
  ASSERT_TRUE(res.Refusal);
  EXPECT_EQ(res.Refusal->Category, "cyber");
  EXPECT_EQ(res.Refusal->Explanation, "不行");
  // A refusal drops the tool call and leaves echo empty; the category and explanation come from
  // stop_details.
  EXPECT_TRUE(res.ToolCalls.empty());
  EXPECT_EQ(res.echo, "");
}

TEST(Claude, StreamErrorsAndEnds) {
  const std::string overloaded = R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  struct Case {
    std::string name;
    std::vector<AIReply> replies;
    size_t requests;
    bool ok, partial;
    std::string err;
  };
  // An error before message_start is retried; one after it makes the reply partial, and so does a
  // stream without message_stop. A ping-only stream is retried up to three requests. A page or
  // error document that is no event stream is reported once, and its second reply goes unused. The
  // overloaded error is shown as HTTP 529.
  const Case cases[] = {
      {"overloaded before message_start is retried",
       {Transcript({overloaded}),
        Transcript({Start(), BlockStart(0, R"({"type":"text"})"), Delta(0, R"({"type":"text_delta","text":"好"})"),
                    Stop(0), MsgDelta("end_turn"), kMsgStop})},
       2, true, false, ""},
      {"overloaded after message_start is partial",
       {Transcript({Start(), overloaded})},
       1, false, true, "回复中途断开：服务商繁忙（HTTP 529，overloaded_error）：Overloaded"},
      {"no message_stop",
       {Transcript({Start(), BlockStart(0, R"({"type":"text"})"), Delta(0, R"({"type":"text_delta","text":"一半"})")})},
       1, false, true, "回复中途断开：没有收到 message_stop"},
      {"closed before anything",
       {Transcript({R"({"type":"ping"})"})},
       3, false, false, "连不上服务商：连接被关闭，没有收到回复"},
      {"a page that is no event stream, shown once",
       {AIReply{.content_type = "text/html", .body = "<h1>502 Bad Gateway</h1>\n<hr>nginx"},
        Transcript({Start(), kMsgStop})},
       1, false, false, "服务商返回的内容看不懂（不是事件流）：<h1>502 Bad Gateway</h1> <hr>nginx"},
      {"an error document instead of events, said once",
       {AIReply{.content_type = "application/json",
                .body = R"({"type":"error","error":{"type":"billing_error","message":"Your credit balance is too low"}})"},
        Transcript({Start(), kMsgStop})},
       1, false, false, "服务商返回错误（HTTP 200，billing_error）：Your credit balance is too low"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClaudeReply r = Chat1(c.replies);
    EXPECT_EQ(r.requests, c.requests);
    EXPECT_EQ(r.out.ok(), c.ok);
    // partial is true only when a result exists and is marked Partial.
    EXPECT_EQ(r.out.result.has_value() && r.out.result->Partial, c.partial);
    if (!c.ok) {
      EXPECT_EQ(r.out.err->message(), c.err);
    }
  }
  // A partial reply estimates its output from the bytes received.
  ClaudeReply p = Chat1({Transcript({Start("c", R"({"output_tokens":1})"), BlockStart(0, R"({"type":"text"})"),
                                Delta(0, R"({"type":"text_delta","text":"123456789012"})")})});
  ASSERT_TRUE(p.out.result);
  EXPECT_TRUE(p.out.result->Usage.Estimated);
  // Output is 4 from the 12 bytes of text: (12 + 2) / 3 in integer division. Input is checked with
  // the same rounding over the size of the request body.
  EXPECT_EQ(p.out.result->Usage.Output, 4);
  EXPECT_EQ(p.out.result->Usage.Input, int64_t(p.reqs[0].body.size() + 2) / 3);
}

TEST(Claude, DowngradesInChat) {
  std::vector<Tool> tools = {Tool{.Name = "t", .Schema = "{}"}};
  AIReply ok = Transcript({Start(), BlockStart(0, R"({"type":"text"})"),
                           Delta(0, R"({"type":"text_delta","text":"好"})"), Stop(0), MsgDelta("end_turn"), kMsgStop});
  auto bad = [](std::string msg) {
    // A 400 invalid_request_error whose message names a field as an extra input.
    return AIReply{.status = 400, .content_type = "application/json",
                   .body = R"({"type":"error","error":{"type":"invalid_request_error","message":")" + msg + "\"}}"};
  };
  // A 400 naming fallbacks makes Chat resend without the fallbacks field and without the beta
  // header, and this counts as no retry.
  ClaudeReply f = Chat1({bad("fallbacks: Extra inputs are not permitted"), ok}, Config{.Fallback = true}, tools);
  ASSERT_TRUE(f.out.ok());
  ASSERT_EQ(f.requests, 2u);
  // The first request carries both the fallbacks field and the beta header.
  EXPECT_NE(f.reqs[0].body.find(R"("fallbacks":"default")"), std::string::npos);
  EXPECT_EQ(f.reqs[0].Header("anthropic-beta"), "server-side-fallback-2026-07-01");
  EXPECT_EQ(f.reqs[1].body.find("fallbacks"), std::string::npos);
  EXPECT_EQ(f.reqs[1].Header("anthropic-beta"), "");
  EXPECT_EQ(f.rec.Count("retry"), 0u);

  // The same kind of downgrade removes eager_input_streaming from the tools.
  ClaudeReply e = Chat1({bad("tools.0.eager_input_streaming: Extra inputs are not permitted"), ok},
                   Config{.Eager = true}, tools);
  ASSERT_TRUE(e.out.ok());
  ASSERT_EQ(e.requests, 2u);
  EXPECT_NE(e.reqs[0].body.find("eager_input_streaming"), std::string::npos);
  EXPECT_EQ(e.reqs[1].body.find("eager_input_streaming"), std::string::npos);

  // Both at once: two uncounted downgrades, then three counted attempts remain.
  ClaudeReply both = Chat1({bad("fallback"), bad("eager_input_streaming"), AIReply{.status = 503}},
                      Config{.Fallback = true, .Eager = true}, tools);
  // 5 = 2 downgrades + 3 attempts answered with 503; of those attempts, 2 are retries.
  EXPECT_EQ(both.requests, 5u);
  EXPECT_EQ(both.rec.Count("retry"), 2u);
}

TEST(Claude, WholeReply) {
  testsupport::FakeAI fake;
  fake.Script("/v1/messages",
              {AIReply{.content_type = "application/json",
                       .body = R"({"type":"message","model":"c-2","content":[{"type":"text", "text":"甲"},)"
                               R"({"type":"tool_use","id":"x","name":"f","input":{"a": 1}}],)"
                               R"("stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3}})"}});
  // With streaming off, the reply is one JSON document, and events are still emitted from it.
  Config cfg = testing::BaseConfig(fake, kAnthropic, false);
  testing::Waits waits;
  cfg.Sleep = waits.fn();
  auto c = testing::MustClient(cfg);
  Conversation conv = testing::Asking(*c);
  testing::Recorder rec;
  Outcome out = c->Chat({}, conv, rec.fn());
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.result->Text, "甲");
  EXPECT_EQ(out.result->Model, "c-2");
  // Whole replies keep their keys in the reply's order, and the input's spaces are removed.
  EXPECT_EQ(out.result->echo,
            R"({"role":"assistant","content":[{"type":"text","text":"甲"},{"type":"tool_use","id":"x","name":"f","input":{"a":1}}]})");
  // No usage event comes before the text here, unlike a stream's message_start.
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"text:甲", "tool_done#0[x,f,{\"a\":1}]", "usage"}));
  // The same fake is scripted again: an api_error document is shown as HTTP 500 and retried.
  fake.Script("/v1/messages", {AIReply{.content_type = "application/json",
                                       .body = R"({"type":"error","error":{"type":"api_error","message":"boom"}})"}});
  Conversation again = testing::Asking(*c);
  Outcome err = c->Chat({}, again, nullptr);
  ASSERT_TRUE(err.err);
  EXPECT_EQ(err.err->message(), "服务商暂时出了问题（HTTP 500，api_error）：boom");
  // Two waits, so the api_error was retried twice.
  EXPECT_EQ(waits.seen.size(), 2u);
}

TEST(Claude, ModelPages) {
  testsupport::FakeAI fake;
  // A models page with one entry, and has_more and last_id as given.
  auto page = [](std::string id, bool more, std::string last) {
    return AIReply{.content_type = "application/json",
                   .body = R"({"data":[{"id":")" + id + R"(","display_name":"D )" + id + R"(","max_tokens":100}],"has_more":)" +
                           (more ? "true" : "false") + R"(,"last_id":")" + last + "\"}"};
  };
  // Six pages, each with has_more true; the listing stops after five, so the page for f is never
  // asked for.
  fake.Script("/v1/models", {page("a", true, "a"), page("b", true, "b"), page("c", true, "c"),
                             page("d", true, "d"), page("e", true, "e"), page("f", true, "f")});
  auto c = testing::MustClient(testing::BaseConfig(fake, kAnthropic, true));
  auto models = c->ListModels({});
  ASSERT_TRUE(models.ok()) << models.error().message();
  // Five models, one per page; Name comes from display_name and MaxOutput from max_tokens.
  ASSERT_EQ(models->size(), 5u);
  EXPECT_EQ((*models)[0].Name, "D a");
  EXPECT_EQ((*models)[0].MaxOutput, 100);
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  // Every page asks for limit=1000, and each later page passes the previous page's last_id as
  // after_id.
  EXPECT_EQ(reqs[0].target, "/v1/models?limit=1000");
  EXPECT_EQ(reqs[1].target, "/v1/models?after_id=a&limit=1000");
  // Listing sends no beta header and does not ask for an event stream.
  EXPECT_EQ(reqs[0].Header("anthropic-beta"), "");
  EXPECT_NE(reqs[0].Header("Accept"), "text/event-stream");

  testsupport::FakeAI rep;
  // The second page repeats last_id a, so the listing stops there, with both pages' models and no
  // third request.
  rep.Script("/v1/models", {page("a", true, "a"), page("a2", true, "a")});
  auto c2 = testing::MustClient(testing::BaseConfig(rep, kAnthropic, true));
  auto m2 = c2->ListModels({});
  ASSERT_TRUE(m2.ok());
  EXPECT_EQ(m2->size(), 2u);
  EXPECT_EQ(rep.Count(), 2u);
}

}  // namespace
}  // namespace th::ai
