// The ai.* operations through the registry: access by caller, the view's `local`, and
// how service errors become codes (provider failures 502, own texts 400).
#include <gtest/gtest.h>

#include "ai/service.h"
#include "catalog_fixture.h"
#include "support/fake_ai.h"
#include "support/fake_http.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;
using testsupport::AIReply;
using testsupport::FakeAI;

class AIOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    ai::ServiceOptions o{.dir = root_ / "data" / "ai",
                         .keys = ai::SecretKeyStore((root_ / "secrets.json").string()),
                         .priceURL = prices_.URL("/prices.json")};
    svc_ = ai::NewService(std::move(o));
    reg_ = New(Env{.AI = svc_});
  }
  std::string Custom(int port, const std::string& key = "") {
    std::string args = R"({"preset":"custom","protocol":"openai","baseUrl":"http://127.0.0.1:)" +
                       std::to_string(port) + R"(/v1","model":"m")";
    if (!key.empty()) args += R"(,"key":")" + key + "\"";
    return args + "}";
  }

  testsupport::FakeHttp prices_;
  std::shared_ptr<ai::Service> svc_;
};

TEST_F(AIOpsTest, SettingsViewSaysWhetherTheCallerIsLocal) {
  OrderedJson ui = Value("ai.settings.get", "{}", kUI);
  EXPECT_EQ(ui["local"], true);
  EXPECT_EQ(ui["enabled"], false);
  EXPECT_EQ(ui["missing"], "选择服务商");
  EXPECT_EQ(ui["presets"].size(), 8u);
  OrderedJson lan = Value("ai.settings.get", "{}", kLAN);
  EXPECT_EQ(lan["local"], false);
}

TEST_F(AIOpsTest, ChangesAreForThisComputerAndForPeopleOnly) {
  for (const char* op : {"ai.provider.set", "ai.models.list", "ai.test", "ai.quota.set",
                         "ai.assistant.set", "ai.prices.set", "ai.prices.refresh"}) {
    SCOPED_TRACE(op);
    DoResult lan = Do(op, "{}", kLAN);
    ASSERT_FALSE(lan.ok());
    EXPECT_EQ(CodeOf(*lan.err), 403);
    EXPECT_EQ(lan.err->message(), "AI 设置仅支持在本机修改（含 Key 和接口地址）");
    DoResult ai = Do(op, "{}", kAssistant);
    ASSERT_FALSE(ai.ok());
    EXPECT_EQ(CodeOf(*ai.err), 403);
  }
  EXPECT_EQ(CodeOf(*Do("ai.settings.get", "{}", kAssistant).err), 403);
}

TEST_F(AIOpsTest, ProviderKeyStaysSealedAndOutOfTheView) {
  FakeAI fake;
  OrderedJson v = Value("ai.provider.set", Custom(fake.port(), "sk-test-123456"));
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["keySet"], true);
  EXPECT_EQ(util::Dump(v).find("sk-test-123456"), std::string::npos);
  auto settings = util::ReadFile(root_ / "data" / "ai" / "settings.json");
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->find("sk-test"), std::string::npos);
  auto secrets = util::ReadFile(root_ / "secrets.json");
  ASSERT_TRUE(secrets.ok());
  Json s = Json::parse(*secrets);
  ASSERT_TRUE(s.contains("ai.key"));
  EXPECT_TRUE(s["ai.key"].get<std::string>().starts_with("dpapi:"));
  EXPECT_EQ(secrets->find("sk-test"), std::string::npos);
  // The operation log keeps no key either.
  OrderedJson log = Value("ops.log", R"({"op":"ai.provider.set"})");
  EXPECT_EQ(util::Dump(log).find("sk-test-123456"), std::string::npos);
  EXPECT_FALSE(util::Dump(log).empty());

  // Another site without a key: the key goes.
  FakeAI other;
  OrderedJson moved = Value("ai.provider.set", Custom(other.port()));
  EXPECT_EQ(moved["keySet"], false);

  // Switched off.
  OrderedJson off = Value("ai.provider.set", R"({"preset":""})");
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["missing"], "选择服务商");
}

TEST_F(AIOpsTest, ServiceErrorsBecomeCodes) {
  FakeAI fake;
  fake.Script("/v1/models", {AIReply{.status = 401,
                                     .content_type = "application/json",
                                     .body = R"({"error":{"message":"bad key"}})"}});
  fake.Script("/v1/chat/completions", {AIReply{.status = 401,
                                               .content_type = "application/json",
                                               .body = R"({"error":{"message":"bad key"}})"}});
  struct Case {
    std::string op, args, message;
    int code;
  };
  const std::vector<Case> before = {
      {"ai.test", "{}", "AI 未启用：先在「设置 → AI」里选择服务商，填好 Key 和模型", 400},
      {"ai.prices.refresh", "{}", "AI 未启用：先在「设置 → AI」里选择服务商，填好 Key 和模型", 400},
      {"ai.models.list", R"({"preset":""})", "先选择服务商", 400},
      {"ai.provider.set", R"({"model":"m"})", "先选择服务商", 400},
      {"ai.provider.set", R"({"preset":"custom"})", "接口地址是空的", 400},
      {"ai.quota.set", R"({"assistant":-1})", "", 400},
      {"ai.prices.set",
       R"({"prices":[{"model":"a","currency":"USD","input":1,"output":1},{"model":"a","currency":"USD","input":1,"output":1}]})",
       "模型 a 填了两次", 400},
  };
  for (const Case& c : before) {
    SCOPED_TRACE(c.op + " " + c.args);
    DoResult r = Do(c.op, c.args);
    ASSERT_FALSE(r.ok());
    if (!c.message.empty()) {
      EXPECT_EQ(r.err->message(), c.message);
    }
    EXPECT_EQ(CodeOf(*r.err), c.code);
  }
  DoResult models =
      Do("ai.models.list", R"({"preset":"custom","baseUrl":")" + fake.base() + R"(/v1"})");
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(CodeOf(*models.err), 502);

  Value("ai.provider.set", Custom(fake.port(), "sk-wrong-123456"));
  OrderedJson test = Value("ai.test", "{}");
  EXPECT_EQ(test["ok"], false);
  EXPECT_NE(test["error"].get<std::string>().find("401"), std::string::npos);

  Value("ai.provider.set", R"({"preset":"ollama","model":"qwen3"})");
  DoResult local = Do("ai.prices.refresh", "{}");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(CodeOf(*local.err), 502);
  EXPECT_EQ(local.err->message(), "本机模型不花钱，不需要价格数据");
}

TEST_F(AIOpsTest, QuotasLANSwitchAndPricesAnswerTheView) {
  OrderedJson v = Value("ai.quota.set", R"({"assistant":15000,"gamechat":7})");
  EXPECT_EQ(v["quota"], (OrderedJson{{"assistant", 15000}, {"gamechat", 7}}));
  v = Value("ai.quota.set", R"({"gamechat":0})");
  EXPECT_EQ(v["quota"], (OrderedJson{{"assistant", 15000}}));
  v = Value("ai.assistant.set", R"({"lan":false})");
  EXPECT_EQ(v["lanAssistant"], false);
  EXPECT_FALSE(svc_->LANAssistant());
  v = Value(
      "ai.prices.set",
      R"({"prices":[{"model":"m","currency":"CNY","input":1.5,"output":3,"cacheRead":0.2}]})");
  ASSERT_EQ(v["customPrices"].size(), 1u);
  EXPECT_EQ(v["customPrices"][0]["cacheRead"], 0.2);
  EXPECT_EQ(CodeOf(*Do("ai.assistant.set", "{}").err), 400);  // lan is required
}

}  // namespace
}  // namespace th::ops::catalog
