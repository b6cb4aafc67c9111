// The main road: a fake game server started, commanded and stopped through Registry.Do,
// with the records in the operation log; and the previews that AI callers' proposals get.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog_fixture.h"
#include "procutil/console.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
using testing::kUI;
using namespace std::chrono_literals;

class LifecycleOps : public CatalogTest {
 protected:
  void SetOnline(std::string_view name, std::set<std::string> players) {
    auto in = Inst(name);
    std::lock_guard lock(in->onlineMu);
    in->online = std::move(players);
  }
};

TEST_F(LifecycleOps, StartCommandStopThroughTheRegistry) {
  FakeServer("alpha");
  Build();

  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));
  EXPECT_TRUE(WaitLine("alpha", "[Tarnhold] 启动: java "));
  EXPECT_EQ(Value("instance.list", "{}")[0]["status"], "running");

  EXPECT_EQ(Value("instance.command", R"({"cmd":"say hello","inst":"alpha"})"), "ok");
  EXPECT_TRUE(WaitLine("alpha", "> say hello"));
  EXPECT_TRUE(WaitLine("alpha", "[Server] hello"));

  // One call is one command.
  DoResult two = Do("instance.command", R"({"cmd":"say a\nstop","inst":"alpha"})");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(Inst("alpha")->Status(), "running");

  // Starting a running server is refused by the manager with its own message.
  DoResult again = Do("instance.start", R"({"inst":"alpha"})");
  EXPECT_FALSE(again.ok());

  EXPECT_EQ(Value("instance.stop", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
  EXPECT_TRUE(WaitLine("alpha", "[Tarnhold] 服务器已正常关闭"));

  OrderedJson log = Value("ops.log", R"({"inst":"alpha"})");
  std::vector<std::string> ops;
  for (const auto& r : log) ops.push_back(r["op"]);
  EXPECT_EQ(ops, (std::vector<std::string>{"instance.stop", "instance.start", "instance.command",
                                           "instance.command", "instance.start"}));
  EXPECT_EQ(log[0]["ok"], true);
  EXPECT_EQ(log[0]["src"], "ui");
  EXPECT_EQ(log[0]["actor"], "本机");
  EXPECT_EQ(log[1]["ok"], false);  // the refused second start
  EXPECT_EQ(log[2]["ok"], false);  // the two-line command
  EXPECT_EQ(log[3]["args"], (OrderedJson{{"cmd", "say hello"}}));
  EXPECT_EQ(log[4]["ok"], true);
}

TEST_F(LifecycleOps, AssistantRestartBecomesProposalWithPlan) {
  FakeServer("alpha");
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));
  SetOnline("alpha", {"Alex", "Steve"});

  DoResult r = Do("instance.restart", R"({"inst":"alpha"})", kAssistant);
  ASSERT_TRUE(r.ok()) << r.err->message();
  ASSERT_TRUE(r.proposal);
  EXPECT_EQ(r.proposal->Op, "instance.restart");
  EXPECT_EQ(r.proposal->Title, "重启服务器");
  EXPECT_EQ(r.proposal->Plan.Summary, "重启「alpha」（先保存世界）");
  EXPECT_EQ(r.proposal->Plan.Warning, "重启：在线的 2 人会掉线");
  EXPECT_EQ(r.proposal->Plan.Pre, (Facts{{"服务器状态", "running"}}));
  // Nothing ran: still the same run.
  EXPECT_EQ(Inst("alpha")->Status(), "running");

  // The other previews of a running server.
  struct Case {
    const char* op;
    const char* args;
    const char* summary;
    const char* warning;
  };
  const Case cases[] = {
      {"instance.stop", R"({"inst":"alpha"})", "停止「alpha」（先保存世界）",
       "停服：在线的 2 人会掉线"},
      {"instance.kill", R"({"inst":"alpha"})", "强制结束「alpha」",
       "不会保存世界，可能丢失最近的进度：在线的 2 人会掉线"},
      {"instance.command", R"({"cmd":"  say hi  ","inst":"alpha"})",
       "在「alpha」的控制台执行：say hi", "控制台命令可以做任何事，请确认命令无误"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    DoResult p = Do(c.op, c.args, kAssistant);
    ASSERT_TRUE(p.ok()) << p.err->message();
    ASSERT_TRUE(p.proposal);
    EXPECT_EQ(p.proposal->Plan.Summary, c.summary);
    EXPECT_EQ(p.proposal->Plan.Warning, c.warning);
    EXPECT_EQ(p.proposal->Plan.Pre, (Facts{{"服务器状态", "running"}}));
  }

  // The person confirms the restart (dangerous: acknowledged); it runs as the caller
  // asked and the server comes back.
  Output done = reg_->ConfirmWith({}, r.proposal->ID, true, false, kUI);
  ASSERT_TRUE(done.ok()) << done.err->message();
  EXPECT_EQ(done.value, "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));

  EXPECT_EQ(Value("instance.kill", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
}

TEST_F(LifecycleOps, PreviewsOfAStoppedServer) {
  Server("alpha");
  Build();
  // A restart of a stopped server is refused at preview, with no proposal.
  DoResult r = Do("instance.restart", R"({"inst":"alpha"})", kAssistant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "「alpha」没在运行，不用重启；要启动请用 instance.start");
  EXPECT_EQ(CodeOf(*r.err), 400);
  EXPECT_TRUE(reg_->Pending("").empty());

  DoResult start = Do("instance.start", R"({"inst":"alpha"})", kAssistant);
  ASSERT_TRUE(start.ok());
  ASSERT_TRUE(start.proposal);
  EXPECT_EQ(start.proposal->Plan.Summary, "启动「alpha」");
  EXPECT_EQ(start.proposal->Plan.Warning, "");
  EXPECT_EQ(start.proposal->Plan.Pre, (Facts{{"服务器状态", "stopped"}}));

  // Nobody online: the warning is the label alone.
  DoResult stop = Do("instance.stop", R"({"inst":"alpha"})", kAssistant);
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop.proposal->Plan.Warning, "停服");

  // Stop of a stopped server from the interface: the manager's refusal, logged.
  DoResult direct = Do("instance.stop", R"({"inst":"alpha"})");
  ASSERT_FALSE(direct.ok());
  OrderedJson log = Value("ops.log", R"({"op":"instance.stop","src":"ui"})");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["ok"], false);
  EXPECT_EQ(log[0]["err"], direct.err->message());
}

}  // namespace
}  // namespace th::ops::catalog
