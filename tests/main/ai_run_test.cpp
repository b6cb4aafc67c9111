// The AI settings end to end: the real program as a child, a local fake provider, and
// the /api/ai routes over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "main/program_child.h"
#include "support/fake_ai.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/json.h"

namespace th::main {
namespace {

using testprog::Child;
using testsupport::AIReply;
using testsupport::AIStep;
using testsupport::FakeAI;
using testsupport::ScopedTempDir;
using testsupport::SSE;

// A streamed reply in three events: a tool call to tarnhold_ping with arguments {"ok":true}, a
// chunk that finishes with tool_calls, and [DONE]. /api/ai/test is expected to report tools "yes"
// after it.
AIReply Ping() {
  return AIReply{
      .steps = {
          AIStep{
              .raw = SSE(
                  R"({"model":"fake-1","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","type":"function","function":{"name":"tarnhold_ping","arguments":"{\"ok\":true}"}}]}}]})")},
          AIStep{.raw =
                     SSE(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})")},
          AIStep{.raw = SSE("[DONE]")}}};
}

// Status 0 with a null body stands for a request that got no response.
struct Reply {
  int status = 0;
  Json body;
};

TEST(AIRun, ProviderKeyTestModelsAndQuotaOverHTTP) {
  FakeAI good;
  good.Script("/v1/chat/completions", {Ping()});
  FakeAI refusing;
  // The refusing provider answers /v1/models with 401, which is used later for the key reset and
  // the models failure.
  refusing.Script("/v1/models", {AIReply{.status = 401,
                                         .content_type = "application/json",
                                         .body = R"({"error":{"message":"bad key"}})"}});
  ScopedTempDir dir;
  Child child(dir, {"-nogui", "-port", std::to_string(testsupport::FreePort())});
  // WaitForStart gives the port the child really bound and the token every API call must carry.
  auto start = child.WaitForStart();
  ASSERT_TRUE(start) << child.stderr_text();
  const int port = start->port;
  const std::string token = start->token;

  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(60);
  // Each call sends the token as X-Token. PUT and POST send JSON, and any other method is sent as
  // GET with no body.
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    httplib::Headers h = {{"X-Token", token}};
    httplib::Result r = method == "PUT"    ? http.Put(path, h, body, "application/json")
                        : method == "POST" ? http.Post(path, h, body, "application/json")
                                           : http.Get(path, h);
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return Reply{};
    // The body is parsed as JSON, so a non-JSON response body would throw here.
    return Reply{r->status, Json::parse(r->body)};
  };

  Reply set = call("PUT", "/api/ai/provider",
                   R"({"preset":"custom","protocol":"openai","baseUrl":")" + good.base() +
                       R"(/v1","model":"m","key":"sk-test-123456"})");
  ASSERT_EQ(set.status, 200) << set.body.dump();
  EXPECT_EQ(set.body["data"]["enabled"], true);
  EXPECT_EQ(set.body["data"]["local"], true);
  auto settings = util::ReadFile(dir.path() / "data" / "ai" / "settings.json");
  ASSERT_TRUE(settings.ok());
  // The key must not be stored in the settings file. secrets.json holds it under ai.key with a
  // "dpapi:" prefix instead.
  EXPECT_EQ(settings->find("sk-test"), std::string::npos);
  Json secrets = Json::parse(*util::ReadFile(dir.path() / "secrets.json"));
  EXPECT_TRUE(secrets["ai.key"].get<std::string>().starts_with("dpapi:"));

  Reply test = call("POST", "/api/ai/test", "");
  ASSERT_EQ(test.status, 200) << test.body.dump();
  EXPECT_EQ(test.body["data"]["ok"], true);
  EXPECT_EQ(test.body["data"]["tools"], "yes");

  // Only baseUrl changes, yet keySet turns false: a new address drops the stored key.
  Reply moved = call("PUT", "/api/ai/provider", R"({"baseUrl":")" + refusing.base() + R"(/v1"})");
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body["data"]["keySet"], false);

  Reply models = call("POST", "/api/ai/models",
                      R"({"preset":"custom","baseUrl":")" + refusing.base() + R"(/v1"})");
  // A 401 from the provider comes back as 502 with ok false.
  EXPECT_EQ(models.status, 502) << models.body.dump();
  EXPECT_EQ(models.body["ok"], false);

  Reply quota = call("PUT", "/api/ai/quota", R"({"assistant":15000})");
  ASSERT_EQ(quota.status, 200);
  Reply view = call("GET", "/api/ai/settings", "");
  // The quota set by PUT is read back through the settings view.
  EXPECT_EQ(view.body["data"]["quota"]["assistant"], 15000);

  // The key never reaches the log.
  child.Signal(SIGTERM);
  // After SIGTERM the child must exit with 0, and its stderr must never contain the key.
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.stderr_text().find("sk-test-123456"), std::string::npos);
}

}  // namespace
}  // namespace th::main
