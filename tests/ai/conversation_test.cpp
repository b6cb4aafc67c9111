/*
 * Checks Conversation on its own, without a client. It covers tool validation at creation, the
 * fixed system and tool JSON each protocol produces, the order in which user turns, replies and
 * tool results may be added, and saving to and loading from a stream. The helpers Make, T and
 * Reply build a conversation, a tool and a reply with only the fields the rules look at. Each rule
 * is asserted through its exact error message, and stored history is compared as the literal JSON
 * strings returned by msgs().
 */
#include "ai/conversation.h"

#include <gtest/gtest.h>

#include <sstream>

namespace th::ai {
namespace {

// The default system prompt contains an angle bracket and an ampersand, so the tests can see these
// stay unescaped in the stored JSON.
Conversation Make(const Protocol& p, std::vector<Tool> tools = {}, bool eager = false,
                  bool toolName = false, std::string system = "sys <b>&") {
  auto c = newConversation(p, std::move(system), std::move(tools), eager, toolName);
  // Reports the creation error, so a failing setup names its reason before the value is moved out.
  EXPECT_TRUE(c.ok()) << (c ? "" : c.error().message());
  return std::move(*c);
}

Tool T(std::string name, std::string schema = "{ \"type\": \"object\" }", std::string desc = "d") {
  return Tool{.Name = std::move(name), .Description = std::move(desc), .Schema = std::move(schema)};
}

// The stop reason follows from whether calls are present: a finished answer versus one waiting on
// tools. The echo is the assistant message that ends up in history.
Result Reply(const Protocol& p, std::string echo, std::vector<ToolCall> calls = {}) {
  Result r;
  r.Protocol = p;
  r.Stop = calls.empty() ? "end" : "tool_use";
  r.echo = std::move(echo);
  r.ToolCalls = std::move(calls);
  return r;
}

// Tool names may contain letters, digits, underscore and dash, 64 characters at most. Duplicate
// names are refused. Each schema must parse as a JSON object, so null, an array or broken JSON
// fail, while {} passes.
TEST(Conversation, ToolChecks) {
  struct Case {
    std::vector<Tool> tools;
    std::string err;
  };
  const Case cases[] = {
      {{T(std::string(64, 'a'))}, ""},
      {{T(std::string(65, 'a'))},
       "工具名 \"" + std::string(65, 'a') + "\" 不合法：只能有字母、数字、下划线和横线，最长 64 个"},
      {{T("a.b")}, "工具名 \"a.b\" 不合法：只能有字母、数字、下划线和横线，最长 64 个"},
      {{T("a"), T("b"), T("a")}, "工具名 \"a\" 重复"},
      {{T("a", "null")}, "工具 a 的参数说明不是 JSON 对象"},
      {{T("a", "[]")}, "工具 a 的参数说明不是 JSON 对象"},
      {{T("a", "{oops")}, "工具 a 的参数说明不是 JSON 对象"},
      {{T("a", "{}")}, ""},
  };
  for (const Case& c : cases) {
    auto r = newConversation(kOpenAI, "", c.tools, false, false);
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.err);
  }
}

// kOpenAI puts the system prompt in a system-role message and wraps each tool as a function,
// leaving out an empty description. kAnthropic makes a text block marked for ephemeral caching and
// adds eager_input_streaming to each tool when eager is on. Schemas are re-serialised compactly,
// so the spaces in T's default schema vanish.
TEST(Conversation, FixedPartsByProtocol) {
  Conversation o = Make(kOpenAI, {T("get_x"), T("y", "{}", "")});
  EXPECT_EQ(o.sysRaw(), R"({"content":"sys <b>&","role":"system"})");
  EXPECT_EQ(o.toolRaw(),
            R"([{"type":"function","function":{"name":"get_x","description":"d","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"y","parameters":{}}}])");
  Conversation a = Make(kAnthropic, {T("get_x")}, true);
  EXPECT_EQ(a.sysRaw(),
            R"([{"cache_control":{"type":"ephemeral"},"text":"sys <b>&","type":"text"}])");
  EXPECT_EQ(a.toolRaw(),
            R"([{"name":"get_x","description":"d","input_schema":{"type":"object"},"eager_input_streaming":true}])");
  // DisableEager rewrites the stored tool list in place, without the eager flag.
  a.DisableEager();
  EXPECT_EQ(a.toolRaw(), R"([{"name":"get_x","description":"d","input_schema":{"type":"object"}}])");
  // An empty system prompt and no tools leave both raw parts as empty strings.
  Conversation none = Make(kOpenAI, {}, false, false, "");
  EXPECT_EQ(none.sysRaw(), "");
  EXPECT_EQ(none.toolRaw(), "");
}

TEST(Conversation, TurnOrder) {
  Conversation c = Make(kOpenAI);
  EXPECT_FALSE(c.NeedsReply());
  EXPECT_EQ(c.AddUser("  \n").error().message(), "消息是空的");
  ASSERT_TRUE(c.AddUser(" hi "));
  // User text is kept verbatim, surrounding spaces included; only an all-blank message is refused.
  EXPECT_EQ(c.msgs().back(), R"({"content":" hi ","role":"user"})");
  EXPECT_EQ(c.AddUser("again").error().message(), "还没收到上一条消息的回复");
  EXPECT_TRUE(c.NeedsReply());

  Result other = Reply(kAnthropic, "{}");
  // Each rejected reply below leaves the history unchanged, which the Len check of 1 confirms
  // afterwards.
  EXPECT_EQ(c.AddResult(other).error().message(), "回复和会话的协议对不上");
  Result partial = Reply(kOpenAI, "{}");
  partial.Partial = true;
  EXPECT_EQ(c.AddResult(partial).error().message(), "不完整的回复不能追加进历史");
  Result refused = Reply(kOpenAI, "");
  refused.Stop = "refusal";
  EXPECT_EQ(c.AddResult(refused).error().message(),
            "被拒答的回复不能追加进历史（可以用 UndoUser 撤回这条提问）");
  EXPECT_EQ(c.AddResult(Reply(kOpenAI, "")).error().message(), "回复是空的");
  EXPECT_EQ(c.Len(), 1u);

  // A refused reply: take the question back and ask again.
  EXPECT_TRUE(c.UndoUser());
  // UndoUser removed the unanswered question, so the second call finds nothing to undo and returns
  // false.
  EXPECT_FALSE(c.UndoUser());
  EXPECT_EQ(c.Len(), 0u);
  ASSERT_TRUE(c.AddUser("ask"));
  ASSERT_TRUE(c.AddResult(Reply(kOpenAI, R"({"content":"ok","role":"assistant"})")));
  EXPECT_FALSE(c.NeedsReply());
  // With the last reply already stored, another reply or a tool-result batch has nothing to attach
  // to.
  EXPECT_EQ(c.AddResult(Reply(kOpenAI, "{}")).error().message(), "没有等着回复的消息");
  EXPECT_EQ(c.AddToolResults({}).error().message(), "没有等着结果的工具调用");
}

// Results must cover every call of the last reply exactly once, in any order, with no duplicate or
// unknown IDs. A rejected batch adds nothing, so Len stays 2. An accepted batch is stored in call
// order. kOpenAI gets one tool message per call, while kAnthropic gets one user message holding
// all the tool_result blocks.
TEST(Conversation, ToolResultsInCallOrder) {
  for (const Protocol& p : {std::string(kOpenAI), std::string(kAnthropic)}) {
    SCOPED_TRACE(p);
    // Passing true for toolName makes kOpenAI tool messages carry the name of the call they
    // answer.
    Conversation c = Make(p, {}, false, true);
    ASSERT_TRUE(c.AddUser("q"));
    ASSERT_TRUE(c.AddResult(Reply(p, "{\"echo\":1}", {{.ID = "c1", .Name = "a"}, {.ID = "c2", .Name = "b"}})));
    EXPECT_EQ(c.AddUser("x").error().message(), "上一条回复里的工具调用还没交回结果");
    EXPECT_EQ(c.AddToolResults({{.ID = "c1"}, {.ID = "c1"}}).error().message(),
              "工具调用 c1 的结果交了两次");
    EXPECT_EQ(c.AddToolResults({{.ID = "c1"}}).error().message(),
              "要交回 2 个工具调用的结果，实际 1 个");
    EXPECT_EQ(c.AddToolResults({{.ID = "c1"}, {.ID = "c3"}}).error().message(),
              "缺少工具调用 c2 的结果");
    EXPECT_EQ(c.Len(), 2u);
    ASSERT_TRUE(c.AddToolResults(
        {{.ID = "c2", .Content = "two", .IsError = true}, {.ID = "c1", .Content = ""}}));
    if (p == kOpenAI) {
      ASSERT_EQ(c.Len(), 4u);
      EXPECT_EQ(c.msgs()[2],
                R"({"content":"（没有输出）","name":"a","role":"tool","tool_call_id":"c1"})");
      EXPECT_EQ(c.msgs()[3],
                R"({"content":"工具执行出错：two","name":"b","role":"tool","tool_call_id":"c2"})");
    } else {
      ASSERT_EQ(c.Len(), 3u);
      EXPECT_EQ(c.msgs()[2],
                R"({"content":[{"content":"（没有输出）","tool_use_id":"c1","type":"tool_result"},)"
                R"({"content":"two","is_error":true,"tool_use_id":"c2","type":"tool_result"}],"role":"user"})");
    }
    EXPECT_TRUE(c.NeedsReply());
    // A user message may follow tool results directly.
    EXPECT_TRUE(c.AddUser("more"));
  }
}

// Without toolName, the kOpenAI tool message has no name field. An error with no output gets both
// the error prefix and the placeholder.
TEST(Conversation, OpenAIErrorResultWithoutOutput) {
  Conversation c = Make(kOpenAI);
  ASSERT_TRUE(c.AddUser("q"));
  ASSERT_TRUE(c.AddResult(Reply(kOpenAI, "{}", {{.ID = "c1", .Name = "a"}})));
  ASSERT_TRUE(c.AddToolResults({{.ID = "c1", .IsError = true}}));
  EXPECT_EQ(c.msgs().back(),
            R"({"content":"工具执行出错：（没有输出）","role":"tool","tool_call_id":"c1"})");
}

// Save writes one JSON line holding the version, protocol, flags, system, tools, messages, message
// kinds and any tool calls still awaiting results. Loading it must give the same messages and raw
// parts. Saving the loaded copy must give identical bytes.
TEST(Conversation, SaveAndLoad) {
  Conversation c = Make(kAnthropic, {T("a")}, true, true);
  ASSERT_TRUE(c.AddUser("q"));
  ASSERT_TRUE(c.AddResult(Reply(kAnthropic, R"({"role":"assistant","content":[{"type":"text","text":"t"}]})",
                                {{.ID = "c1", .Name = "a"}})));
  ASSERT_TRUE(c.AddToolResults({{.ID = "c1", .Content = "r"}}));
  ASSERT_TRUE(c.AddResult(Reply(kAnthropic, R"({"role":"assistant","content":[{"text":"x","type":"text"}]})",
                                {{.ID = "c9", .Name = "a"}})));
  std::ostringstream out;
  ASSERT_TRUE(c.Save(out));
  std::string saved = out.str();
  // The kinds and pending fields are matched as exact substrings; pending keeps call c9, which
  // still awaits a result.
  EXPECT_NE(saved.find(R"("kinds":"AQIDAg==")"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("pending":[{"id":"c9","name":"a","args":null}])"), std::string::npos);
  EXPECT_TRUE(saved.starts_with(R"({"v":1,"proto":"anthropic","eager":true,"toolName":true,"system":)"));
  EXPECT_EQ(saved.back(), '\n');

  std::istringstream in(saved);
  auto loaded = LoadConversation(in);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->msgs(), c.msgs());
  EXPECT_EQ(loaded->sysRaw(), c.sysRaw());
  EXPECT_EQ(loaded->toolRaw(), c.toolRaw());
  std::ostringstream again;
  ASSERT_TRUE(loaded->Save(again));
  EXPECT_EQ(again.str(), saved);
  // The pending call survives: results are still due.
  EXPECT_EQ(loaded->AddUser("x").error().message(), "上一条回复里的工具调用还没交回结果");

  // An empty conversation still writes every list field as null and the system as an empty string,
  // while false eager and toolName flags are left out.
  Conversation empty = Make(kOpenAI, {}, false, false, "");
  std::ostringstream e;
  ASSERT_TRUE(empty.Save(e));
  EXPECT_EQ(e.str(), "{\"v\":1,\"proto\":\"openai\",\"system\":\"\",\"tools\":null,\"msgs\":null,\"kinds\":null}\n");
}

// Loading reports an unknown version, an unknown protocol, or kinds that disagree with the message
// list as a format error. A wrongly typed field gets a type error. An empty stream and truncated
// JSON each get their own message.
TEST(Conversation, LoadRefusesBadFiles) {
  struct Case {
    std::string file, err;
  };
  const Case cases[] = {
      {R"({"v":2,"proto":"openai","msgs":null,"kinds":null})", "会话文件坏了：格式不对"},
      {R"({"v":1,"proto":"gemini"})", "会话文件坏了：格式不对"},
      {R"({"v":1,"proto":"openai","msgs":[{},{},{}],"kinds":"AQI="})", "会话文件坏了：格式不对"},
      {R"({"v":"1"})", "会话文件坏了：字段类型不对"},
      {"", "会话文件坏了：没有内容"},
      {"{\"v\":1", "会话文件坏了：不是合法的 JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::istringstream in(c.file);
    auto r = LoadConversation(in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace th::ai
