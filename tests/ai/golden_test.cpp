// The exact request bodies of both protocols after a tool round, and a saved and
// re-loaded conversation giving the same next body.
#include <gtest/gtest.h>

#include <sstream>

#include "ai/client.h"
#include "ai_support.h"

namespace th::ai {
namespace {

using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::SSE;

// One tool has a description full of characters that must stay unescaped and a schema with spaces.
// The other has an empty schema and no description. Together they show compaction and omitted
// fields in both bodies.
std::vector<Tool> Tools() {
  return {Tool{.Name = "get_status", .Description = "查询 <状态> & 详情",
               .Schema = R"({ "type": "object", "properties": {"name": {"type": "string"}} })"},
          Tool{.Name = "stop", .Schema = "{}"}};
}

// One protocol's case: the client settings, the scripted streamed reply, and the exact bodies
// expected for the first request and for the request after a tool round.
struct Golden {
  Protocol p;
  Config cfg;
  AIReply reply;
  std::string first, next;
};

// The stream sends reasoning and text first, then two tool calls, each in its own chunk keyed by
// index, then the finish reason and the end marker. The second call has empty arguments, which
// stay an empty string in the next body.
AIReply OpenAIToolReply() {
  return AIReply{.steps = {
      {.raw = SSE(R"({"choices":[{"delta":{"reasoning_content":"想一下","content":"先查 <状态>"}}]})")},
      {.raw = SSE(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"get_status","arguments":"{\"name\": \"s1\"}"}}]}}]})")},
      {.raw = SSE(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"stop","arguments":""}}]}}]})")},
      {.raw = SSE(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")},
      {.raw = SSE("[DONE]")}}};
}

// ev tags each SSE frame with its event type. The stream carries a thinking block with a
// signature, a text block and two tool_use blocks. The first tool_use block gets its input through
// a partial JSON delta. The second gets none, so its input stays {}. The thinking and signature
// come back in the stored assistant message.
AIReply ClaudeToolReply() {
  auto ev = [](std::string type, std::string data) { return AIStep{.raw = SSE(data, type)}; };
  return AIReply{.steps = {
      ev("message_start", R"({"type":"message_start","message":{"model":"c","usage":{"input_tokens":5}}})"),
      ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"想一下"}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"先查 <状态>"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":1})"),
      ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"get_status","input":{}}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"name\": \"s1\"}"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":2})"),
      ev("content_block_start", R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"stop","input":{}}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":3})"),
      ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"),
      ev("message_stop", R"({"type":"message_stop"})")}};
}

// The first body shows the settings as sent. kOpenAI adds stream_options asking for usage.
// kAnthropic carries max_tokens, effort under output_config, fallbacks, and the eager flag on each
// tool. The next body repeats the first messages, then adds the stored reply, both tool results
// and the new user turn. kOpenAI includes reasoning_content because EchoReasoning is set.
TEST(Golden, RequestBodiesAndSavedConversation) {
  const Golden cases[] = {
      {kOpenAI,
       Config{.Model = "gpt-x", .Stream = true, .EchoReasoning = true, .ToolResultName = true},
       OpenAIToolReply(),
       R"({"model":"gpt-x","tools":[{"type":"function","function":{"name":"get_status","description":"查询 <状态> & 详情","parameters":{"type":"object","properties":{"name":{"type":"string"}}}}},{"type":"function","function":{"name":"stop","parameters":{}}}],"messages":[{"content":"系统 <提示> & \"引号\"","role":"system"},{"content":"查 <状态>\n第二行","role":"user"}],"stream":true,"stream_options":{"include_usage":true}})",
       R"({"model":"gpt-x","tools":[{"type":"function","function":{"name":"get_status","description":"查询 <状态> & 详情","parameters":{"type":"object","properties":{"name":{"type":"string"}}}}},{"type":"function","function":{"name":"stop","parameters":{}}}],"messages":[{"content":"系统 <提示> & \"引号\"","role":"system"},{"content":"查 <状态>\n第二行","role":"user"},{"content":"先查 <状态>","reasoning_content":"想一下","role":"assistant","tool_calls":[{"function":{"arguments":"{\"name\": \"s1\"}","name":"get_status"},"id":"call_a","type":"function"},{"function":{"arguments":"","name":"stop"},"id":"call_b","type":"function"}]},{"content":"running","name":"get_status","role":"tool","tool_call_id":"call_a"},{"content":"工具执行出错：（没有输出）","name":"stop","role":"tool","tool_call_id":"call_b"},{"content":"再问","role":"user"}],"stream":true,"stream_options":{"include_usage":true}})"},
      {kAnthropic,
       Config{.Model = "claude-x", .Stream = true, .MaxTokens = 2048, .Effort = "high", .Fallback = true, .Eager = true},
       ClaudeToolReply(),
       R"({"model":"claude-x","max_tokens":2048,"system":[{"cache_control":{"type":"ephemeral"},"text":"系统 <提示> & \"引号\"","type":"text"}],"tools":[{"name":"get_status","description":"查询 <状态> & 详情","input_schema":{"type":"object","properties":{"name":{"type":"string"}}},"eager_input_streaming":true},{"name":"stop","input_schema":{},"eager_input_streaming":true}],"messages":[{"content":[{"text":"查 <状态>\n第二行","type":"text"}],"role":"user"}],"stream":true,"output_config":{"effort":"high"},"fallbacks":"default"})",
       R"({"model":"claude-x","max_tokens":2048,"system":[{"cache_control":{"type":"ephemeral"},"text":"系统 <提示> & \"引号\"","type":"text"}],"tools":[{"name":"get_status","description":"查询 <状态> & 详情","input_schema":{"type":"object","properties":{"name":{"type":"string"}}},"eager_input_streaming":true},{"name":"stop","input_schema":{},"eager_input_streaming":true}],"messages":[{"content":[{"text":"查 <状态>\n第二行","type":"text"}],"role":"user"},{"role":"assistant","content":[{"signature":"c2ln","thinking":"想一下","type":"thinking"},{"text":"先查 <状态>","type":"text"},{"id":"toolu_a","input":{"name":"s1"},"name":"get_status","type":"tool_use"},{"id":"toolu_b","input":{},"name":"stop","type":"tool_use"}]},{"content":[{"content":"running","tool_use_id":"toolu_a","type":"tool_result"},{"content":"（没有输出）","is_error":true,"tool_use_id":"toolu_b","type":"tool_result"}],"role":"user"},{"content":[{"text":"再问","type":"text"}],"role":"user"}],"stream":true,"output_config":{"effort":"high"},"fallbacks":"default"})"},
  };
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.p);
    testsupport::FakeAI fake;
    // The fake answers only on the path the protocol posts to; the kAnthropic path includes /v1
    // because endpoint inserts it.
    fake.Script(g.p == kOpenAI ? "/chat/completions" : "/v1/messages", {g.reply});
    Config cfg = g.cfg;
    // Only the fake's address is taken from BaseConfig. The case's own settings are kept, and the
    // protocol and key are set on top.
    Config base = testing::BaseConfig(fake, g.p, true);
    cfg.Protocol = g.p;
    cfg.BaseURL = base.BaseURL;
    cfg.Key = testing::kKey;
    auto c = testing::MustClient(cfg);
    auto conv = c->NewConversation("系统 <提示> & \"引号\"", Tools());
    ASSERT_TRUE(conv.ok());
    ASSERT_TRUE(conv->AddUser("查 <状态>\n第二行"));
    // Chat with no callback sends the first request. Exactly one recorded request shows that no
    // retry or downgrade resend happened.
    Outcome out = c->Chat({}, *conv, nullptr);
    ASSERT_TRUE(out.ok()) << out.err->message();
    ASSERT_EQ(fake.Requests().size(), 1u);
    EXPECT_EQ(fake.Requests()[0].body, g.first);
    // The reply must be stored before the results, because tool results attach only to the calls
    // of the last stored reply.
    ASSERT_TRUE(conv->AddResult(*out.result));
    ASSERT_EQ(out.result->ToolCalls.size(), 2u);
    // Results given in the opposite order are stored in the order of the calls.
    ASSERT_TRUE(conv->AddToolResults({{.ID = out.result->ToolCalls[1].ID, .IsError = true},
                                      {.ID = out.result->ToolCalls[0].ID, .Content = "running"}}));
    ASSERT_TRUE(conv->AddUser("再问"));
    // openaiBody and claudeBody build the next request without sending it, so the body can be
    // compared directly.
    std::string next = g.p == kOpenAI ? c->openaiBody(*conv) : c->claudeBody(*conv);
    EXPECT_EQ(next, g.next);

    // One stringstream serves as both the save target and the load source; the reloaded
    // conversation must produce a byte-identical next body.
    std::stringstream file;
    ASSERT_TRUE(conv->Save(file));
    auto loaded = LoadConversation(file);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    std::string again = g.p == kOpenAI ? c->openaiBody(*loaded) : c->claudeBody(*loaded);
    EXPECT_EQ(again, next);
  }
}

}  // namespace
}  // namespace th::ai
