// The OpenAI-style protocol: tool-call fragments, arguments, stops, usage estimates,
// echo messages, whole replies and model lists.
#include <gtest/gtest.h>

#include "ai/client.h"
#include "ai/errors.h"
#include "ai/wire.h"
#include "ai_support.h"

namespace th::ai {
namespace {

using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::SSE;

// Holds what one Chat call produced: the outcome, the recorder's event lines, and the first
// request body, which the input-token estimate is checked against.
struct Reply1 {
  Outcome out;
  testing::Recorder rec;
  std::string body;  // the request body sent
};

// One streamed reply made of these data chunks (with "[DONE]" appended when `done`).
Reply1 Stream(const std::vector<std::string>& chunks, bool done = true, Config extra = {}) {
  testsupport::FakeAI fake;
  AIReply r;
  // Each chunk becomes one SSE data event; leaving out [DONE] lets tests check how a stream that
  // stops without it is judged.
  for (const std::string& c : chunks) r.steps.push_back(AIStep{.raw = SSE(c)});
  if (done) r.steps.push_back(AIStep{.raw = SSE("[DONE]")});
  fake.Script("/chat/completions", {r});
  // The third argument true gives a streamed request; WholeReplies passes false and checks that no
  // stream member is sent.
  Config cfg = testing::BaseConfig(fake, kOpenAI, true);
  // Only EchoReasoning is taken from extra; every other field of extra is ignored.
  cfg.EchoReasoning = extra.EchoReasoning;
  testing::Waits waits;
  cfg.Sleep = waits.fn();
  auto c = testing::MustClient(cfg);
  Conversation conv = testing::Asking(*c);
  Reply1 run;
  run.out = c->Chat({}, conv, run.rec.fn());
  // at(0) throws if no request reached the server, so a client that never sends fails loudly.
  run.body = fake.Requests().at(0).body;
  return run;
}

// Wraps a tool_calls array in one choice's delta, adding finish_reason only when given:
// Calls("[]", "stop") yields {"choices":[{"delta":{"tool_calls":[]},"finish_reason":"stop"}]}.
std::string Calls(const std::string& list, const char* finish = nullptr) {
  std::string s = R"({"choices":[{"delta":{"tool_calls":)" + list + "}";
  if (finish) s += std::string(R"(,"finish_reason":")") + finish + "\"";
  return s + "}]}";
}

TEST(OpenAI, ToolCallFragments) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    // Encodes each call as id|name|args|bad, where bad holds the parse complaint and is empty when
    // the arguments were fine.
    std::vector<std::string> calls;  // "id|name|args|bad"
    std::vector<std::string> events;
  };
  // The cases trace how fragments are joined. Same index and no new id: argument text is appended.
  // No index: position in the chunk decides, and a new id starts a new call. An event's #N is the
  // call's order of appearance, not the wire index (index 3 becomes #0). Object-valued arguments
  // are re-dumped compactly in the call while the delta shows them as sent. Calls still without an
  // id get call_ plus their position.
  const Case cases[] = {
      {"index keys, fragments continue",
       {Calls(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\""}}])"),
        Calls(R"([{"index":0,"function":{"arguments":":1}"}}])", "tool_calls")},
       {R"(a|f|{"x":1}|)"},
       {"tool_start#0[a,f,{}]", "tool_delta:{\"x\"#0", "tool_delta::1}#0", "tool_done#0[a,f,{\"x\":1}]"}},
      {"no index: position in the chunk, a new id starts a new call",
       {Calls(R"([{"id":"a","function":{"name":"f","arguments":"{}"}}])"),
        Calls(R"([{"id":"b","function":{"name":"g","arguments":"{\"y\":2}"}}])")},
       {"a|f|{}|", R"(b|g|{"y":2}|)"},
       {"tool_start#0[a,f,{}]", "tool_delta:{}#0", "tool_start#1[b,g,{}]", "tool_delta:{\"y\":2}#1",
        "tool_done#0[a,f,{}]", "tool_done#1[b,g,{\"y\":2}]"}},
      {"same index, different id: a new call",
       {Calls(R"([{"index":0,"id":"a","function":{"name":"f"}}])"),
        Calls(R"([{"index":0,"id":"b","function":{"name":"g"}}])")},
       {"a|f|{}|", "b|g|{}|"},
       {"tool_start#0[a,f,{}]", "tool_start#1[b,g,{}]", "tool_done#0[a,f,{}]", "tool_done#1[b,g,{}]"}},
      {"empty id continues and fills",
       {Calls(R"([{"index":3,"function":{"name":"f"}}])"),
        Calls(R"([{"index":3,"id":"late","function":{"arguments":{"k":[1, 2]}}}])")},
       {R"(late|f|{"k":[1,2]}|)"},
       {"tool_start#0[,f,{}]", "tool_delta:{\"k\":[1, 2]}#0", "tool_done#0[late,f,{\"k\":[1,2]}]"}},
      {"missing ids get call_N",
       {Calls(R"([{"index":0,"function":{"name":"f"}},{"index":1,"function":{"name":"g"}}])")},
       {"call_0|f|{}|", "call_1|g|{}|"},
       {"tool_start#0[,f,{}]", "tool_start#1[,g,{}]", "tool_done#0[call_0,f,{}]", "tool_done#1[call_1,g,{}]"}},
      {"array arguments",
       {Calls(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"[1]"}}])")},
       {"a|f|{}|参数应为 JSON 对象"},
       {"tool_start#0[a,f,{}]", "tool_delta:[1]#0", "tool_done#0[a,f,{}]"}},
      {"a second object after the first",
       {Calls(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{} {}"}}])")},
       {"a|f|{}|参数不是合法的 JSON：对象后面还有多余内容"},
       {"tool_start#0[a,f,{}]", "tool_delta:{} {}#0", "tool_done#0[a,f,{}]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply1 run = Stream(c.chunks);
    ASSERT_TRUE(run.out.ok()) << run.out.err->message();
    std::vector<std::string> calls;
    for (const ToolCall& t : run.out.result->ToolCalls) {
      calls.push_back(t.ID + "|" + t.Name + "|" + t.Args + "|" + t.Bad);
      // Raw is filled exactly when Bad is set; both branches check this.
      if (!t.Bad.empty()) {
        EXPECT_FALSE(t.Raw.empty());
      } else {
        EXPECT_TRUE(t.Raw.empty());
      }
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(run.rec.Lines(), c.events);
    // Tool calls force the tool_use stop even when no finish_reason arrived at all.
    EXPECT_EQ(run.out.result->Stop, "tool_use");
  }
}

// Blank text counts as {} with no complaint, and a valid object is re-dumped compactly. Non-object
// JSON or text after the object gives {} plus a complaint.
TEST(OpenAI, ParseArgs) {
  struct Case {
    std::string text, args, bad;
  };
  const Case cases[] = {
      {"", "{}", ""},
      {"  \n ", "{}", ""},
      {R"( { "a" : [1, 2] } )", R"({"a":[1,2]})", ""},
      {"[1]", "{}", "参数应为 JSON 对象"},
      {"null", "{}", "参数应为 JSON 对象"},
      {"{} x", "{}", "参数不是合法的 JSON：对象后面还有多余内容"},
  };
  for (const Case& c : cases) {
    auto [args, bad] = parseArgs(c.text);
    EXPECT_EQ(args, c.args) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
  }
  // Truncated JSON: the complaint has a fixed prefix followed by the parser's own detail, so only
  // the prefix is compared.
  auto [args, bad] = parseArgs("{\"a\":");
  EXPECT_EQ(args, "{}");
  EXPECT_TRUE(bad.starts_with("参数不是合法的 JSON：")) << bad;
}

TEST(OpenAI, StopsEchoAndUsage) {
  // Text and reasoning, finish "stop" and no [DONE]: complete.
  Reply1 a = Stream({R"({"model":"m-9","choices":[{"delta":{"reasoning_content":"想","content":"答 <b>"}}]})",
                  R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"},
                 false, Config{.EchoReasoning = true});
  // Without [DONE], finish_reason stop is enough to count the reply as complete rather than
  // broken.
  ASSERT_TRUE(a.out.ok());
  const Result& r = *a.out.result;
  EXPECT_EQ(r.Stop, "end");
  EXPECT_EQ(r.StopRaw, "stop");
  EXPECT_EQ(r.Model, "m-9");
  // Echo serialises the assistant turn with keys in sorted order; reasoning_content is included
  // only because EchoReasoning was set.
  EXPECT_EQ(r.echo, R"({"content":"答 <b>","reasoning_content":"想","role":"assistant"})");
  // No usage object: estimated from the body and the reply.
  EXPECT_TRUE(r.Usage.Estimated);
  // With no usage object, tokens are estimated at one per three bytes, rounded up by adding 2
  // before dividing: the reply has 7 + 3 = 10 bytes, so (10 + 2) / 3 = 4.
  EXPECT_EQ(r.Usage.Input, int64_t(a.body.size() + 2) / 3);
  EXPECT_EQ(r.Usage.Output, (7 + 3 + 2) / 3);  // "答 <b>" 7 bytes, "想" 3

  // Calls and no text: content null, tool_use even with "stop".
  Reply1 b = Stream({Calls(R"([{"index":0,"id":"a","function":{"name":"f","arguments":"{\"q\": 1}"}},{"index":1,"id":"b","function":{"name":"g"}}])", "stop"),
                  R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})"});
  ASSERT_TRUE(b.out.ok());
  EXPECT_EQ(b.out.result->Stop, "tool_use");
  // With calls and no text, content is null. Arguments keep the raw string as received (the space
  // in {"q": 1} survives), and a call that never got arguments echoes an empty string.
  EXPECT_EQ(b.out.result->echo,
            R"({"content":null,"role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"q\": 1}","name":"f"},"id":"a","type":"function"},)"
            R"({"function":{"arguments":"","name":"g"},"id":"b","type":"function"}]})");
  // A usage object, even in a chunk with empty choices, overrides the estimate and clears
  // Estimated.
  EXPECT_EQ(b.out.result->Usage.Input, 9);
  EXPECT_FALSE(b.out.result->Usage.Estimated);

  struct StopCase {
    std::string finish, stop;
  };
  // Maps each provider finish_reason to a stop kind, with unknown ones becoming other; a refusal
  // leaves echo empty, and every other stop fills it.
  for (const StopCase& s : {StopCase{"length", "max_tokens"}, StopCase{"content_filter", "refusal"},
                            StopCase{"sensitive", "refusal"}, StopCase{"weird", "other"},
                            StopCase{"function_call", "tool_use"}}) {
    Reply1 x = Stream({R"({"choices":[{"delta":{"content":"t"},"finish_reason":")" + s.finish + "\"}]}"});
    ASSERT_TRUE(x.out.ok()) << s.finish;
    EXPECT_EQ(x.out.result->Stop, s.stop);
    EXPECT_EQ(x.out.result->echo.empty(), s.stop == "refusal") << s.finish;
  }
}

// An Outcome can hold a result and an error at once: the reasoning received so far is kept and
// marked Partial, while err reports the broken stream.
TEST(OpenAI, ReasoningOnlyBreakIsPartial) {
  Reply1 r = Stream({R"({"choices":[{"delta":{"reasoning":"思考中"}}]})"}, false);
  ASSERT_TRUE(r.out.result && r.out.err);
  EXPECT_EQ(r.out.result->Reasoning, "思考中");
  EXPECT_TRUE(r.out.result->Partial);
  EXPECT_EQ(r.out.result->echo, "");
  EXPECT_EQ(r.out.err->message(), "回复中途断开：连接被关闭");
}

TEST(OpenAI, UnreadableChunksAreSkipped) {
  // Chunks that are not JSON or carry wrong-typed fields are skipped one by one without failing
  // the reply; only the well-formed text chunk produces an event.
  Reply1 r = Stream({"not json", R"({"model":7})", R"({"choices":[{"delta":{"content":"ok"}}]})",
                  R"({"choices":[{"delta":{"content":5}}]})", R"({"choices":[{"finish_reason":"stop"}]})"});
  ASSERT_TRUE(r.out.ok());
  EXPECT_EQ(r.out.result->Text, "ok");
  EXPECT_EQ(r.rec.Lines(), (std::vector<std::string>{"text:ok"}));
}

// Non-streamed replies take the first choice only, as 甲 is used and 乙 ignored. An empty choices
// array is an error, and an error object becomes a client message built from its type and text.
TEST(OpenAI, WholeReplies) {
  struct Case {
    std::string body;
    std::string text, err;
  };
  const Case cases[] = {
      {R"({"model":"m","choices":[{"message":{"content":"甲"},"finish_reason":"stop"},{"message":{"content":"乙"}}],"usage":{"prompt_tokens":5,"completion_tokens":1}})",
       "甲", ""},
      {R"({"choices":[]})", "", "服务商返回的内容看不懂：没有 choices"},
      {R"({"error":{"type":"insufficient_quota","message":"no money"}})", "",
       "请求太频繁，或者服务商那边的额度用完了（HTTP 429，insufficient_quota）：no money"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testsupport::FakeAI fake;
    fake.Script("/chat/completions", {AIReply{.content_type = "application/json", .body = c.body}});
    Config cfg = testing::BaseConfig(fake, kOpenAI, false);
    testing::Waits waits;
    cfg.Sleep = waits.fn();
    auto cl = testing::MustClient(cfg);
    Conversation conv = testing::Asking(*cl);
    Outcome out = cl->Chat({}, conv, nullptr);
    EXPECT_EQ(out.ok() ? "" : out.err->message(), c.err);
    if (out.ok()) {
      EXPECT_EQ(out.result->Text, c.text);
    }
    // Non-streamed requests neither ask for an event stream nor send a stream member.
    auto req = fake.Requests().at(0);
    EXPECT_NE(req.Header("Accept"), "text/event-stream");
    EXPECT_EQ(req.body.find("\"stream\""), std::string::npos);
  }
  // A body that is not JSON gives an error with a fixed prefix and parser detail after it.
  testsupport::FakeAI fake;
  fake.Script("/chat/completions", {AIReply{.content_type = "application/json", .body = "<html>"}});
  auto cl = testing::MustClient(testing::BaseConfig(fake, kOpenAI, false));
  Conversation conv = testing::Asking(*cl);
  Outcome out = cl->Chat({}, conv, nullptr);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->message().starts_with("服务商返回的内容看不懂：")) << out.err->message();
}

// The list names m2500 down to m1, then an empty id and a repeat of m2500. Only the first 2000 in
// list order survive (m2500 to m501), then they are sorted as strings, so m1000 comes first and
// m999 last.
TEST(OpenAI, ModelList) {
  testsupport::FakeAI fake;
  std::string data = "[";
  for (int i = 2500; i > 0; i--) data += (i < 2500 ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) + "\"}";
  data += R"(,{"id":""},{"id":"m2500"}])";
  fake.Script("/models", {AIReply{.content_type = "application/json", .body = R"({"data":)" + data + "}"}});
  auto c = testing::MustClient(testing::BaseConfig(fake, kOpenAI, true));
  auto models = c->ListModels({});
  ASSERT_TRUE(models.ok()) << models.error().message();
  ASSERT_EQ(models->size(), 2000u);
  // The first 2000 in list order (m2500 .. m501), then sorted by id.
  EXPECT_EQ(models->front().ID, "m1000");
  EXPECT_EQ(models->back().ID, "m999");
  auto req = fake.Requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + testing::kKey);
  // A data member that is not an array gives a fixed message instead of a parser error.
  fake.Script("/models", {AIReply{.content_type = "application/json", .body = R"({"data":"x"})"}});
  EXPECT_EQ(c->ListModels({}).error().message(), "服务商返回的模型列表看不懂，请手动填写模型名");
}

}  // namespace
}  // namespace th::ai
