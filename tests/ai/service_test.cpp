// The service against a local fake provider: the connection test, the model list, the
// metering of features with their costs, the client options and the view.
#include "ai/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "ai/client.h"
#include "ai/errors.h"
#include "ai/service_fixture.h"
#include "support/fake_ai.h"

namespace th::ai::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::FakeAI;
using testsupport::SSE;

// Fourteen bytes, long enough to be masked wherever it appears in error text.
constexpr char kTestKey[] = "sk-test-123456";

// An OpenAI-style stream: one chunk calls tarnhold_ping, the next finishes with tool_calls, then a
// usage-only chunk reports 100 prompt and 10 completion tokens, and [DONE] closes the stream.
AIReply OaiPing() {
  return AIReply{
      .steps = {
          AIStep{
              .raw = SSE(
                  R"({"model":"fake-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"tarnhold_ping","arguments":"{\"ok\":true}"}}]}}]})")},
          AIStep{.raw =
                     SSE(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})")},
          AIStep{.raw =
                     SSE(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":10}})")},
          AIStep{.raw = SSE("[DONE]")}}};
}

// A plain text reply ending with stop. The text is pasted into the JSON unescaped, so callers pass
// text without quotes or backslashes.
AIReply OaiText(std::string text) {
  return AIReply{
      .steps = {
          AIStep{.raw = SSE(R"({"choices":[{"index":0,"delta":{"content":")" + text + R"("}}]})")},
          AIStep{.raw = SSE(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})")},
          AIStep{.raw = SSE("[DONE]")}}};
}

// An Anthropic-style stream: message_start reports the model and 9 input tokens, a single text
// block carries the text, and message_delta sets end_turn with 4 output tokens.
AIReply ClaudeText(std::string text) {
  return AIReply{
      .steps = {
          AIStep{
              .raw = SSE(
                  R"({"type":"message_start","message":{"model":"fake-claude","usage":{"input_tokens":9,"output_tokens":1}}})",
                  "message_start")},
          AIStep{
              .raw = SSE(
                  R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
                  "content_block_start")},
          AIStep{
              .raw = SSE(
                  R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                      text + R"("}})",
                  "content_block_delta")},
          AIStep{.raw = SSE(R"({"type":"content_block_stop","index":0})", "content_block_stop")},
          AIStep{
              .raw = SSE(
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":4}})",
                  "message_delta")},
          AIStep{.raw = SSE(R"({"type":"message_stop"})", "message_stop")}}};
}

// A non-streamed reply carrying a status and a JSON body, used to script provider refusals.
AIReply JSONStatus(int status, std::string body) {
  return AIReply{.status = status, .content_type = "application/json", .body = std::move(body)};
}

// Adds a FakeAI; Custom saves the custom preset pointed at the fake's /v1 path with model m and
// kTestKey, and protocol chooses the wire format.
class ServiceFakeTest : public ServiceTest {
 protected:
  // The custom preset on the fake with the OpenAI-style protocol.
  std::shared_ptr<Service> Custom(const std::string& protocol = "openai") {
    auto svc = Make();
    EXPECT_TRUE(svc->SetProvider({.Preset = "custom",
                                  .Protocol = protocol,
                                  .BaseURL = fake_.base() + "/v1",
                                  .Model = "m",
                                  .Key = kTestKey}));
    return svc;
  }
  FakeAI fake_;
};

TEST_F(ServiceFakeTest, TestReportsToolsAndCostWithoutMetering) {
  fake_.Script("/v1/chat/completions", {OaiPing()});
  auto svc = Custom();
  ASSERT_TRUE(svc->SetPrices({{.Model = "m", .Currency = "CNY", .Input = 1, .Output = 2}}));
  auto r = svc->Test({});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->ok);
  // tools reads yes because the fake called the offered ping tool. The model is taken from the
  // reply (fake-9), not from the settings (m).
  EXPECT_EQ(r->tools, "yes");
  EXPECT_EQ(r->model, "fake-9");
  EXPECT_EQ(r->usage.Input, 100);
  ASSERT_TRUE(r->cost);
  EXPECT_EQ(r->cost->Source, "custom");
  // Prices are per million tokens: 100 input at 1 plus 10 output at 2 gives 120 / 1e6 = 0.00012.
  // The connection test is priced but not metered, so assistant still shows 0 requests.
  EXPECT_DOUBLE_EQ(r->cost->Amount, (100 * 1 + 10 * 2) / 1e6);
  EXPECT_FALSE(r->eager.has_value());  // OpenAI style: no such options
  EXPECT_LE(r->latencyMs, r->totalMs);
  EXPECT_EQ(svc->Usage("assistant").first.Requests, 0);
  auto req = fake_.Requests().at(0);
  // The stored key goes out as a Bearer header.
  EXPECT_EQ(req.Header("Authorization"), std::string("Bearer ") + kTestKey);
  EXPECT_NE(req.body.find("tarnhold_ping"), std::string::npos);
  EXPECT_EQ(ToJson(*r)["tools"], "yes");
}

// A 400 saying the model refuses tools makes Test try again without the ping tool. It then reports
// tools as no and returns the plain reply, so exactly two requests reach the fake.
TEST_F(ServiceFakeTest, TestRetriesWithoutToolsWhenTheyAreRefused) {
  fake_.Script(
      "/v1/chat/completions",
      {JSONStatus(
           400,
           R"({"error":{"message":"This model does not support TOOLS","type":"invalid_request_error"}})"),
       OaiText("连接正常")});
  auto svc = Custom();
  auto r = svc->Test({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->tools, "no");
  EXPECT_EQ(r->reply, "连接正常");
  ASSERT_EQ(fake_.Count("/v1/chat/completions"), 2u);
  EXPECT_EQ(fake_.Requests()[1].body.find("tarnhold_ping"), std::string::npos);
}

// A refusal by the provider is still a successful call, but its result has ok false. The error
// names the status without the key echoed in the provider's message, a hint is given, and tools
// stays unknown.
TEST_F(ServiceFakeTest, TestWithAWrongKeyIsAFailedResult) {
  fake_.Script(
      "/v1/chat/completions",
      {JSONStatus(
          401, R"({"error":{"message":"bad key sk-test-123456","type":"authentication_error"}})")});
  auto svc = Custom();
  auto r = svc->Test({});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->tools, "unknown");
  EXPECT_NE(r->error.find("401"), std::string::npos);
  EXPECT_EQ(r->error.find(kTestKey), std::string::npos);
  EXPECT_FALSE(r->hint.empty());
}

// With no provider saved, Test fails with ErrDisabled. Once failGet is set, the saved deepseek key
// can no longer be read, so Test and Client(true) fail the same way and View explains why.
TEST_F(ServiceFakeTest, TestNeedsCompleteSettings) {
  auto svc = Make();
  auto r = svc->Test({});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrDisabled));
  // A key that cannot be read counts as missing where a key is needed.
  ASSERT_TRUE(svc->SetProvider({.Preset = "deepseek", .Key = kTestKey}));
  EXPECT_TRUE(svc->Client(true).ok());
  keys_->failGet = true;
  EXPECT_TRUE(svc->Test({}).error().Is(ErrDisabled));
  EXPECT_TRUE(svc->Client(true).error().Is(ErrDisabled));
  EXPECT_EQ(svc->View().missing, "重新填写 Key（原来的 Key 解不开，可能换了电脑或 Linux 用户）");
}

// A custom anthropic relay starts with eager and fallback off. A successful test turns both on and
// writes them to the settings file.
TEST_F(ServiceFakeTest, RelayLearnsItsFlagsOnlyWhileTheSettingsStand) {
  fake_.Script("/v1/messages", {ClaudeText("连接正常")});
  auto svc = Custom("anthropic");
  View before = svc->View();
  EXPECT_FALSE(before.eager);
  EXPECT_FALSE(before.fallback);
  auto r = svc->Test({});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->tools, "unknown");  // offered, not called
  EXPECT_EQ(r->eager, true);
  EXPECT_EQ(r->fallback, true);
  EXPECT_EQ(File()["eager"], true);
  EXPECT_EQ(File()["fallback"], true);
  EXPECT_TRUE(svc->View().fallback);
  // The test never asks for more than 4096 output tokens.
  EXPECT_NE(fake_.Requests()[0].body.find("\"max_tokens\":4096"), std::string::npos);

  // A change of address while the test runs wins.
  ASSERT_TRUE(svc->SetProvider({.BaseURL = fake_.base() + "/v1/"}));
  EXPECT_FALSE(File().contains("eager"));
  AIReply slow = ClaudeText("连接正常");
  slow.head_delay = 1500ms;
  fake_.Script("/v1/messages", {slow});
  size_t seen = fake_.Count("/v1/messages");
  // The thread waits until the slowed request has reached the fake. While the 1.5 s delayed head
  // is pending, it switches the address back. Flags learned by that test must then stay out of the
  // file, because the settings changed while it ran.
  std::thread change([&] {
    while (fake_.Count("/v1/messages") == seen) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(svc->SetProvider({.BaseURL = fake_.base() + "/v1"}));
  });
  auto again = svc->Test({});
  change.join();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->ok);
  EXPECT_FALSE(File().contains("eager"));
}

TEST_F(ServiceFakeTest, OfficialHostUsesBothOptionsWithoutStoringThem) {
  // official_ points the claude endpoint at the fake. The official host shows eager and fallback
  // on in the view, but the test never writes them to the file.
  official_ = fake_.base();
  fake_.Script("/v1/messages", {ClaudeText("ok")});
  auto svc = Make();
  ASSERT_TRUE(svc->SetProvider({.Preset = "claude", .Key = kTestKey}));
  View v = svc->View();
  EXPECT_EQ(v.provider.BaseURL, fake_.base());
  EXPECT_TRUE(v.eager);
  EXPECT_TRUE(v.fallback);
  auto r = svc->Test({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_FALSE(File().contains("eager"));
}

TEST_F(ServiceFakeTest, ClientOptionsFollowTheSettings) {
  auto svc = Make();
  Settings s{.Preset = "custom",
             .Protocol = "anthropic",
             .BaseURL = "https://relay.example/v1",
             .Model = "m",
             .MaxOutput = 20000,
             .Effort = "high"};
  // MaxOutput 20000 is capped at 16000. The relay is not official and Eager stays false; after
  // lowering MaxOutput to 8000 it passes through unchanged, with Fallback and Effort carried over.
  Config c = svc->config(s, "k", true);
  EXPECT_EQ(c.MaxTokens, 16000);
  EXPECT_FALSE(c.Official);
  EXPECT_FALSE(c.Eager);
  s.MaxOutput = 8000;
  s.Fallback = true;
  c = svc->config(s, "k", true);
  EXPECT_EQ(c.MaxTokens, 8000);
  EXPECT_TRUE(c.Fallback);
  EXPECT_EQ(c.Effort, "high");
  Settings d{.Preset = "deepseek",
             .Protocol = "openai",
             .BaseURL = "https://api.deepseek.com",
             .Effort = "high"};
  // For deepseek, reasoning is echoed back and Effort is dropped. With no MaxOutput and the third
  // argument false, MaxTokens stays 0.
  c = svc->config(d, "k", false);
  EXPECT_TRUE(c.EchoReasoning);
  EXPECT_EQ(c.Effort, "");
  EXPECT_EQ(c.MaxTokens, 0);
  Settings k{.Preset = "kimi", .Protocol = "openai", .BaseURL = "https://api.moonshot.cn/v1"};
  // Only the kimi preset case is checked here, and it sets ToolResultName.
  EXPECT_TRUE(svc->config(k, "", false).ToolResultName);
}

TEST_F(ServiceFakeTest, ModelsUseTheStoredKeyOnlyOnTheSameSite) {
  fake_.Script("/v1/models", {AIReply{.content_type = "application/json",
                                      .body = R"({"data":[{"id":"a"},{"id":"b"}]})"}});
  auto svc = Custom();
  // The URL equals the saved one, so the stored key is sent.
  auto list = svc->Models({}, "custom", "openai", fake_.base() + "/v1", "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"), std::string("Bearer ") + kTestKey);
  // Another site: no stored key for it; the custom preset tries without one.
  FakeAI other;
  other.Script("/v1/models", {JSONStatus(401, R"({"error":{"message":"no key"}})")});
  // For another site the custom preset tries without any Authorization header, and the provider's
  // 401 comes back as an APIError. A preset that needs a key fails before any request, and an
  // unknown preset fails with its own message.
  auto refused = svc->Models({}, "custom", "openai", other.base() + "/v1", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().DetailOf<APIError>(), nullptr);
  EXPECT_EQ(other.Requests().at(0).Header("Authorization"), "");
  EXPECT_EQ(svc->Models({}, "deepseek", "", "https://elsewhere.example/v1", "").error().message(),
            "先填写 Key");
  EXPECT_EQ(svc->Models({}, "nope", "", "", "").error().message(), "先选择服务商");
}

TEST_F(ServiceFakeTest, RecordPricesEachFeature) {
  auto svc = Custom();
  ASSERT_TRUE(svc->SetPrices({{.Model = "m", .Currency = "CNY", .Input = 1, .Output = 1},
                              {.Model = "served", .Currency = "USD", .Input = 2, .Output = 2}}));
  Result r{.Model = "served", .Usage = {.Input = 1000000}};
  // The configured model's own price wins over the reply's model.
  auto c = svc->Record("assistant", &r);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Cost{.Amount = 1, .Currency = "CNY", .Source = "custom"}));
  // Without one for the configured model, the reply's model is priced.
  ASSERT_TRUE(svc->SetPrices({{.Model = "served", .Currency = "USD", .Input = 2, .Output = 2}}));
  // After m's price is removed, the reply's model is priced in USD.
  EXPECT_EQ(svc->Record("gamechat", &r)->Currency, "USD");
  // Attempts priced in two currencies: no cost.
  ASSERT_TRUE(svc->SetPrices({{.Model = "a", .Currency = "USD", .Input = 1, .Output = 1},
                              {.Model = "b", .Currency = "CNY", .Input = 1, .Output = 1}}));
  Result two{
      .Attempts = {{.Model = "a", .Usage = {.Input = 1}}, {.Model = "b", .Usage = {.Input = 1}}}};
  // Attempts priced in two currencies give no cost and count as unpriced for companion. voice and
  // a null result also return no cost.
  EXPECT_FALSE(svc->Record("companion", &two));
  EXPECT_FALSE(svc->Record("voice", &r));
  EXPECT_FALSE(svc->Record("assistant", nullptr));
  // The assistant totals keep the 1 CNY from its one priced record.
  EXPECT_EQ(svc->Usage("assistant").first.Cost.at("CNY"), 1);
  EXPECT_EQ(svc->Usage("companion").first.Unpriced, 1);
  View v = svc->View();
  EXPECT_EQ(v.month.at("gamechat").Requests, 1);
}

TEST_F(ServiceFakeTest, LocalProviderCostsNothingAndNeedsNoPrices) {
  auto svc = Make();
  // ollama is local: cost 0 USD with source local. The 10 + 5 = 15 tokens are counted, nothing is
  // unpriced, no currency total is kept, and refreshing prices is refused.
  ASSERT_TRUE(svc->SetProvider({.Preset = "ollama", .Model = "qwen3"}));
  Result r{.Usage = {.Input = 10, .Output = 5}};
  EXPECT_EQ(*svc->Record("assistant", &r),
            (Cost{.Amount = 0, .Currency = "USD", .Source = "local"}));
  Totals t = svc->Usage("assistant").first;
  EXPECT_EQ(t.Tokens, 15);
  EXPECT_EQ(t.Unpriced, 0);
  EXPECT_TRUE(t.Cost.empty());
  EXPECT_EQ(svc->RefreshPrices({}).error().message(), "本机模型不花钱，不需要价格数据");
  View v = svc->View();
  EXPECT_FALSE(v.priceNeeded);
  ASSERT_TRUE(v.modelPrice);
  EXPECT_TRUE(v.modelPrice->local);
}

TEST_F(ServiceFakeTest, BeginChecksCompletenessAndQuota) {
  auto svc = Make();
  // Begin fails with ErrDisabled and Current stays empty until a provider is saved.
  EXPECT_TRUE(svc->Begin("assistant").error().Is(ErrDisabled));
  EXPECT_EQ(svc->Current(), Current{});
  svc = Custom();
  EXPECT_EQ(svc->Current(), (Current{.preset = "custom",
                                     .protocol = "openai",
                                     .baseUrl = fake_.base() + "/v1",
                                     .model = "m"}));
  // With a quota of 10 for assistant, one record of 10 input tokens uses it up, so the next Begin
  // fails with a QuotaError. gamechat and voice still begin.
  ASSERT_TRUE(svc->SetQuota({{"assistant", 10}}));
  EXPECT_TRUE(svc->Begin("assistant").ok());
  Result r{.Usage = {.Input = 10}};
  svc->Record("assistant", &r);
  Status s = svc->Begin("assistant");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().DetailOf<QuotaError>(), nullptr);
  EXPECT_TRUE(svc->Begin("gamechat").ok());
  EXPECT_TRUE(svc->Begin("voice").ok());
}

TEST_F(ServiceFakeTest, ViewNamesThePriceOfTheModel) {
  // Twenty filler entries plus deepseek-v4-flash make 21 prices. Per-token costs are shown per
  // million: 2e-7 becomes 0.2 and 1e-8 becomes 0.01. The above-128k price marks the entry as
  // tiered.
  std::string list = "{";
  for (int i = 0; i < 20; ++i) {
    list += fmt::format(
        R"("deepseek/m{}":{{"mode":"chat","litellm_provider":"deepseek","input_cost_per_token":1e-6,"output_cost_per_token":2e-6}},)",
        i);
  }
  list +=
      R"("deepseek/deepseek-v4-flash":{"mode":"chat","litellm_provider":"deepseek","input_cost_per_token":2e-7,"output_cost_per_token":4e-7,"cache_read_input_token_cost":1e-8,"input_cost_per_token_above_128k_tokens":3e-7}})";
  prices_.Serve("/prices.json", list);
  keys_->put("sk-deep-1");
  auto svc = Make();
  ASSERT_TRUE(svc->SetProvider({.Preset = "deepseek", .Key = "sk-deep-1"}));
  ASSERT_TRUE(svc->RefreshPrices({}));
  View v = svc->View();
  EXPECT_TRUE(v.enabled);
  EXPECT_TRUE(v.priceNeeded);
  EXPECT_EQ(v.prices.count, 21);
  ASSERT_TRUE(v.modelPrice);
  EXPECT_EQ(v.modelPrice->source, "litellm");
  EXPECT_DOUBLE_EQ(v.modelPrice->input, 0.2);
  EXPECT_DOUBLE_EQ(*v.modelPrice->cacheRead, 0.01);
  EXPECT_TRUE(v.modelPrice->tiered);
  EXPECT_EQ(v.modelPrice->note, "按国际站美元价估算，国内站按人民币计费，会有出入");
  // The JSON view lists 8 presets and 3 entries for today and reports keySet, yet never contains
  // the key text.
  OrderedJson j = ToJson(v);
  EXPECT_EQ(j["presets"].size(), 8u);
  EXPECT_EQ(j["today"].size(), 3u);
  EXPECT_EQ(j["provider"]["baseUrl"], "https://api.deepseek.com");
  EXPECT_EQ(j["keySet"], true);
  EXPECT_EQ(util::Dump(j).find("sk-deep-1"), std::string::npos);
}

}  // namespace
}  // namespace th::ai::testing
