/*
 * Checks the provider error records, the token usage arithmetic, the normalisation of OpenAI- and
 * Anthropic-style usage objects, and the JSON form of results, events and models. Each error is
 * built by hand or through a helper and is then read back through its text, its hint and the
 * detail stored inside th::Error.
 */
#include "ai/records.h"

#include <gtest/gtest.h>

#include "ai/errors.h"
#include "ai/usage.h"

namespace th::ai {
namespace {

TEST(APIError, TextAndHintByStatus) {
  struct Case {
    int status;
    std::string type, message, hint, text;
  };
  // Statuses without a hint of their own, such as 418 and 409, give a bare text. 504 and 599 share
  // the server-side hint, while 529 and 429 have their own. Type follows the status after a comma
  // and Message follows after a colon, each only when it is non-empty.
  const Case cases[] = {
      {418, "", "", "", "服务商返回错误（HTTP 418）"},
      {409, "", "", "", "服务商返回错误（HTTP 409）"},
      {401, "authentication_error", "bad key", "Key 不对或已失效",
       "Key 不对或已失效（HTTP 401，authentication_error）：bad key"},
      {504, "", "", "服务商暂时出了问题", "服务商暂时出了问题（HTTP 504）"},
      {599, "", "", "服务商暂时出了问题", "服务商暂时出了问题（HTTP 599）"},
      {529, "overloaded_error", "", "服务商繁忙", "服务商繁忙（HTTP 529，overloaded_error）"},
      {429, "", "slow down", "请求太频繁，或者服务商那边的额度用完了",
       "请求太频繁，或者服务商那边的额度用完了（HTTP 429）：slow down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    APIError e;
    e.Status = c.status;
    e.Type = c.type;
    e.Message = c.message;
    EXPECT_EQ(e.Hint(), c.hint);
    EXPECT_EQ(e.Error(), c.text);
    // The converted th::Error keeps the same text and hint, and still holds the APIError as a
    // detail with its status.
    th::Error err = e.ToError();
    EXPECT_EQ(err.message(), c.text);
    EXPECT_EQ(hintOf(err), c.hint);
    ASSERT_NE(err.DetailOf<APIError>(), nullptr);
    EXPECT_EQ(err.DetailOf<APIError>()->Status, c.status);
  }
  APIError r;
  // The rate-limit status and the listed 5xx statuses are retryable; the client errors listed are
  // not.
  for (int s : {429, 500, 503, 529}) {
    r.Status = s;
    EXPECT_TRUE(r.Retryable()) << s;
  }
  for (int s : {400, 401, 404, 413}) {
    r.Status = s;
    EXPECT_FALSE(r.Retryable()) << s;
  }
}

TEST(NetError, TextHintAndCause) {
  // netError prefixes the text and attaches a fixed hint, and its cause keeps the bare text it was
  // given.
  th::Error e = netError("等待响应超时");
  EXPECT_EQ(e.message(), "连不上服务商：等待响应超时");
  EXPECT_EQ(hintOf(e), "连不上服务商，检查网络、代理和接口地址");
  ASSERT_NE(e.DetailOf<NetError>(), nullptr);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "等待响应超时");
}

TEST(PartialError, HoldsOnlyErrPartial) {
  th::Error cause = netError("boom");
  // Only the message text is passed on, so the partial error carries errPartial but neither the
  // network detail nor its hint.
  th::Error p = partialError(cause.message());
  EXPECT_EQ(p.message(), "回复中途断开：连不上服务商：boom");
  EXPECT_TRUE(p.Is(errPartial));
  EXPECT_EQ(p.DetailOf<NetError>(), nullptr);
  EXPECT_EQ(p.DetailOf<APIError>(), nullptr);
  EXPECT_EQ(hintOf(p), "");
}

TEST(MaskKey, OnlyKeysOfSixBytesOrMore) {
  // Every occurrence of a key of six or more bytes becomes ***. A five-byte key and an empty key
  // leave the text unchanged.
  EXPECT_EQ(maskKey("a sk-abcdef b sk-abcdef", "sk-abcdef"), "a *** b ***");
  EXPECT_EQ(maskKey("a 12345 b", "12345"), "a 12345 b");
  EXPECT_EQ(maskKey("x", ""), "x");
}

TEST(Usage, SumsLeaveReasoningOut) {
  // Reasoning is never added: 50 reasoning tokens alone give a Total of 0. For v, Prompt is Input
  // + CacheRead + CacheWrite = 1 + 3 + 4 = 8, and Total adds Output for 10.
  Usage u{.Reasoning = 50};
  EXPECT_EQ(u.Total(), 0);
  Usage v{.Input = 1, .Output = 2, .CacheRead = 3, .CacheWrite = 4, .Reasoning = 1};
  EXPECT_EQ(v.Prompt(), 8);
  EXPECT_EQ(v.Total(), 10);
  // ceilThird rounds a third upward and clamps negatives to 0, so 3001 / 3 = 1000.33 gives 1001.
  EXPECT_EQ(ceilThird(0), 0);
  EXPECT_EQ(ceilThird(-5), 0);
  EXPECT_EQ(ceilThird(1), 1);
  EXPECT_EQ(ceilThird(3001), 1001);
}

// Parses one raw OpenAI usage object, failing the current test if parsing fails, then normalises
// it.
Usage OpenAIUsage(std::string_view raw) {
  oaiUsage u;
  EXPECT_TRUE(readOaiUsage(raw, &u)) << raw;
  return normOpenAI(u);
}

TEST(Usage, OpenAINormalisation) {
  struct Case {
    std::string raw;
    Usage want;
  };
  // In the first case the cached tokens (120) exceed the prompt tokens (100), so Input clamps at 0
  // instead of going to -20. In the second case Input is 100 - 20 - 30 = 50. The fourth case shows
  // names matched without regard to case, cached_tokens read at the top level, and unknown members
  // skipped.
  const Case cases[] = {
      {R"({"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":120}})",
       {.Input = 0, .Output = 7, .CacheRead = 120}},
      {R"({"prompt_tokens":100,"completion_tokens":7,"prompt_tokens_details":{"cached_tokens":20,"cache_creation_input_tokens":30},"completion_tokens_details":{"reasoning_tokens":5}})",
       {.Input = 50, .Output = 7, .CacheRead = 20, .CacheWrite = 30, .Reasoning = 5}},
      // A cache-miss count is taken even when the difference would be larger.
      {R"({"prompt_tokens":100,"prompt_cache_hit_tokens":10,"prompt_cache_miss_tokens":40})",
       {.Input = 40, .CacheRead = 10}},
      {R"({"Prompt_Tokens":10,"cached_tokens":4,"extra":[1,2]})", {.Input = 6, .CacheRead = 4}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Usage got = OpenAIUsage(c.raw);
    EXPECT_EQ(got.Input, c.want.Input);
    EXPECT_EQ(got.Output, c.want.Output);
    EXPECT_EQ(got.CacheRead, c.want.CacheRead);
    EXPECT_EQ(got.CacheWrite, c.want.CacheWrite);
    EXPECT_EQ(got.Reasoning, c.want.Reasoning);
    EXPECT_FALSE(got.Estimated);
  }
  oaiUsage u;
  // A count given as a string or a fraction fails the whole read.
  EXPECT_FALSE(readOaiUsage(R"({"prompt_tokens":"many"})", &u));
  EXPECT_FALSE(readOaiUsage(R"({"prompt_tokens":1.5})", &u));
}

TEST(Usage, AnthropicMergeAndIterations) {
  claudeUsage kept, next;
  ASSERT_TRUE(readClaudeUsage(R"({"input_tokens":10,"output_tokens":1,"cache_read_input_tokens":5})", &kept));
  ASSERT_TRUE(readClaudeUsage(R"({"output_tokens":30,"iterations":[],"output_tokens_details":{"thinking_tokens":12}})", &next));
  // The merge keeps the input and cache counts of the first read and takes the later output count,
  // giving 30 rather than 1 or 31. The thinking tokens become Reasoning.
  mergeClaudeUsage(&kept, next);
  Usage u = normClaude(kept, nullptr);
  EXPECT_EQ(u.Input, 10);
  EXPECT_EQ(u.Output, 30);
  EXPECT_EQ(u.CacheRead, 5);
  EXPECT_EQ(u.Reasoning, 12);

  // With iterations present, the totals are their sums: Input 3 + 5 = 8 and Output 4 + 6 = 10,
  // with the cache counts taken from the second iteration. Each iteration becomes one Attempt, and
  // the fallback_message type sets Fallback.
  ASSERT_TRUE(readClaudeUsage(
      R"({"iterations":[{"type":"message","model":"a","input_tokens":3,"output_tokens":4},)"
      R"({"type":"fallback_message","model":"b","input_tokens":5,"output_tokens":6,"cache_read_input_tokens":7,"cache_creation_input_tokens":8}]})",
      &next));
  mergeClaudeUsage(&kept, next);
  std::vector<Attempt> attempts;
  u = normClaude(kept, &attempts);
  EXPECT_EQ(u.Input, 8);
  EXPECT_EQ(u.Output, 10);
  EXPECT_EQ(u.CacheRead, 7);
  EXPECT_EQ(u.CacheWrite, 8);
  EXPECT_EQ(u.Reasoning, 0);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].Model, "a");
  EXPECT_FALSE(attempts[0].Fallback);
  EXPECT_TRUE(attempts[1].Fallback);
  EXPECT_EQ(attempts[1].Usage.CacheWrite, 8);
}

TEST(Records, JsonLeavesOutEmptyMembers) {
  Result r;
  r.Text = "hi";
  r.Stop = "end";
  r.Usage = {.Input = 3, .Output = 4};
  // Zero and empty members are left out, so usage shows only input and output.
  EXPECT_EQ(util::Dump(ToJson(r)),
            R"({"text":"hi","stop":"end","usage":{"input":3,"output":4}})");
  Event e{.Type = "tool_done", .Index = 1,
          .Tool = ToolCall{.ID = "c", .Name = "n", .Args = R"({"b":1,"a":2})", .Bad = ""}};
  EXPECT_EQ(util::Dump(ToJson(e)),
            R"({"type":"tool_done","index":1,"tool":{"id":"c","name":"n","args":{"b":1,"a":2}}})");
  EXPECT_EQ(util::Dump(ToJson(Model{.ID = "m"})), R"({"id":"m"})");
  // Protocol and feature names must match exactly: a case change or an unknown name fails.
  EXPECT_TRUE(validProtocol("openai"));
  EXPECT_FALSE(validProtocol("OpenAI"));
  EXPECT_TRUE(validFeature("gamechat"));
  EXPECT_FALSE(validFeature("chat"));
}

}  // namespace
}  // namespace th::ai
