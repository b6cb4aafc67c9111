#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "ops/catalog/flow_fixture.h"
#include "ops/op.h"
#include "platform/signals.h"
#include "support/eventually.h"
#include "support/scoped_env.h"

namespace th::ops::catalog::testing {
namespace {

using testsupport::Eventually;

using CreateOpsTest = FlowOpsTest;

TEST_F(CreateOpsTest, APersonCreatesAServerThroughTheAPIAndStartsIt) {
  auto c = Serve();
  int port = FreePort();
  auto res =
      c.Post("/api/instances",
             R"({"name":"My Server 1.20","core":"vanilla","mc":"1.20.4","eula":true,"port":)" +
                 std::to_string(port) + "}",
             "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = Json::parse(res->body);
  ASSERT_TRUE(body["ok"].get<bool>());
  std::string id = body["data"]["taskId"];

  OrderedJson task;
  ASSERT_TRUE(Eventually(
      [&] {
        auto r = c.Get("/api/tasks/" + id);
        if (!r || r->status != 200) return false;
        task = OrderedJson::parse(r->body)["data"];
        return task.value("ended", false);
      },
      60s));
  ASSERT_EQ(task["steps"].size(), 6u) << task.dump();
  for (const auto& step : task["steps"]) EXPECT_EQ(step["status"], "done") << task.dump();
  EXPECT_EQ(task["result"], "My Server 1.20");

  fs::path dir = root_ / "servers/My-Server-1-20";
  for (const char* f :
       {"server.jar", "eula.txt", "server.properties", "run.bat", "run.sh", "instance.json"}) {
    EXPECT_TRUE(fs::exists(dir / f)) << f;
  }
  auto list = c.Get("/api/instances");
  ASSERT_TRUE(list);
  auto rows = Json::parse(list->body)["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["name"], "My Server 1.20");
  EXPECT_EQ(rows[0]["port"], port);

  auto started = c.Post("/api/instances/My%20Server%201.20/start", "{}", "application/json");
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200) << started->body;
  EXPECT_TRUE(WaitState("My Server 1.20", "running"));
  EXPECT_TRUE(Do("instance.stop", R"({"inst":"My Server 1.20"})").ok());
  EXPECT_TRUE(WaitState("My Server 1.20", "stopped"));
}

// A server made while the proxy setting cannot be read: the task the page shows says so
// and names the setting, and neither the task, the application log nor any file the
// program writes (the operation log among them) keeps the setting's user or password.
TEST_F(CreateOpsTest, AnUnreadableProxyIsNamedAndItsPasswordKeptOut) {
  LogCollector logged;
  th::testing::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
  auto c = Serve();
  int n = 0;
  for (const std::string proxy :
       {"xyz://alice:S3cretPw@127.0.0.1:9", "http://alice:S3cretPw@127.0.0.1:99999"}) {
    SCOPED_TRACE(proxy);
    th::testing::ScopedEnv env("http_proxy", proxy);
    auto res = c.Post("/api/instances",
                      R"({"name":"Proxy )" + std::to_string(++n) +
                          R"(","core":"vanilla","mc":"1.20.4","eula":true})",
                      "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string shown =
        WaitTask(Json::parse(res->body)["data"]["taskId"].get<std::string>()).dump();
    EXPECT_NE(shown.find("读不懂代理设置（环境变量 http_proxy）"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("S3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("alice"), std::string::npos) << shown;
  }
  EXPECT_EQ(FilesHolding("S3cret"), std::vector<std::string>{});
  EXPECT_FALSE(reg_->log()->Query("", "", "instance.create", 10).empty());
  EXPECT_EQ(logged.Text().find("S3cret"), std::string::npos) << logged.Text();
}

TEST_F(CreateOpsTest, RefusalsComeBeforeAnyTask) {
  ExpectFailures({
      {"instance.create", R"({"name":"a","core":"vanilla","mc":"1.20.4"})",
       "需要同意 Minecraft EULA 才能开服", 0},
      {"instance.create", R"({"name":"a","core":"bogus","mc":"1.20.4","eula":true})",
       "未知核心类型: bogus", 0},
      {"instance.create", R"({"name":"a:b","core":"vanilla","mc":"1.20.4","eula":true})",
       "服务器名称不能包含字符 \\/:*?\"<>|", 0},
  });
  EXPECT_EQ(Value("task.list", "{}").size(), 0u);
}

TEST_F(CreateOpsTest, OnlyAPersonOnThisComputerChoosesTheFolder) {
  fs::path chosen = dir_.path() / "chosen";
  std::string args = R"({"name":"here","core":"vanilla","mc":"1.20.4","eula":true,"root":")" +
                     chosen.string() + R"("})";
  auto local = Value("instance.create", args);
  EXPECT_EQ(WaitTask(local["taskId"])["error"], nullptr);
  EXPECT_EQ(Inst("here")->Dir, (chosen / "here").string());

  std::string lan_args = R"({"name":"there","core":"vanilla","mc":"1.20.4","eula":true,"root":")" +
                         chosen.string() + R"("})";
  auto lan = Value("instance.create", lan_args, kLAN);
  WaitTask(lan["taskId"]);
  EXPECT_EQ(Inst("there")->Dir, (root_ / "servers/there").string());
}

TEST_F(CreateOpsTest, AnAssistantProposesAndThePersonTicksTheEULA) {
  // The assistant cannot pass the EULA or a folder: they are stripped, and the
  // proposal carries the consent box.
  DoResult r =
      Do("instance.create",
         R"({"name":"ai","core":"vanilla","mc":"1.20.4","eula":true,"root":"/tmp/x"})", kAssistant);
  ASSERT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
  ASSERT_TRUE(r.proposal);
  ASSERT_TRUE(r.proposal->Consent);
  EXPECT_EQ(r.proposal->Consent->Text, "我已阅读并同意 Minecraft EULA");
  EXPECT_EQ(r.proposal->Consent->URL, "https://aka.ms/MinecraftEULA");
  EXPECT_EQ(r.proposal->Plan.Summary, "新建服务器「ai」（vanilla 1.20.4）");
  EXPECT_EQ(r.proposal->Args.text().find("root"), std::string::npos);

  EXPECT_EQ(reg_->ConfirmWith({}, r.proposal->ID, false, false, kUI).err->message(),
            "需要先勾选「我已阅读并同意 Minecraft EULA」");
  Output done = reg_->ConfirmWith({}, r.proposal->ID, false, true, kUI);
  ASSERT_TRUE(done.ok()) << done.err->message();
  EXPECT_EQ(WaitTask(done.value["taskId"])["error"], nullptr);
  EXPECT_EQ(Inst("ai")->Dir, (root_ / "servers/ai").string());

  // A proxy needs no box.
  DoResult proxy =
      Do("instance.create", R"({"name":"p","core":"velocity","mc":"3.3.0"})", kAssistant);
  ASSERT_TRUE(proxy.proposal);
  EXPECT_FALSE(proxy.proposal->Consent);
}

}  // namespace
}  // namespace th::ops::catalog::testing
