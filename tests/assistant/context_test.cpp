/*
 * Tests the context pack the assistant builds for a session tied to a server. ContextTest
 * registers read-level operations with canned answers. Context joins their results into sections
 * covering instance info, rule findings, console, crash logs and related mods, cuts the text to a
 * size limit, and records how much is attached. Send carries a fresh pack with the question and
 * refuses one that is too old. The pure helpers fit, tokenEstimate and cutBytes are checked at the
 * end.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "util/text.h"

namespace th::assistant::testing {
namespace {

// The read operations the pack runs, answering from canned results.
class ContextTest : public AssistantTest {
 protected:
  void RegisterDemo() override {
    // Each operation is level R and checks that the pack calls it as the assistant.
    auto op = [this](std::string name, std::function<OrderedJson(const Json&)> fn) {
      ops::Op o;
      o.Name = std::move(name);
      o.Title = o.Name;
      o.Level = ops::Level::R;
      o.Run = [fn](const ops::Context&, const ops::Caller& c, const ops::Args& a) -> ops::Output {
        EXPECT_EQ(c.Source, "assistant");
        return fn(Json::parse(a.text()));
      };
      reg_->Register(std::move(o));
    };
    op("instance.list", [](const Json&) {
      return OrderedJson::array({{{"name", "生存服"}, {"core", "neoforge"}, {"mc", "1.21.1"}, {"build", "21.1.77"},
                                  {"status", "stopped"}, {"javaSource", "portable"}, {"javaMajor", 21},
                                  {"xmxMb", 4096}, {"xmsMb", 1024}, {"port", 25565},
                                  {"extraJvm", OrderedJson::array()}}});
    });
    op("app.info", [](const Json&) {
      return OrderedJson{{"version", "3.1.1"}, {"os", ""}, {"ramMb", 16000}, {"availRamMb", 8000}};
    });
    op("instance.props.get", [](const Json&) {
      return OrderedJson{{"pairs", OrderedJson::array({{{"key", "motd"}, {"value", "hi"}}})}};
    });
    op("instance.mods.list", [](const Json& a) {
      OrderedJson mods = OrderedJson::array();
      // Only the query "create" returns mod details, so the pack must ask for the mods that the
      // findings name.
      if (a.value("q", "") == "create") {
        mods.push_back({{"id", "create"}, {"version", "6.0"}, {"file", "create.jar"}, {"disabled", true},
                        {"deps", OrderedJson::array({{{"id", "flywheel"}, {"range", " [1,) "}, {"required", true}},
                                                     {{"id", "jei"}, {"required", false}},
                                                     {{"id", "optifine"}, {"kind", "incompatible"}}})}});
      }
      return OrderedJson{{"count", 12}, {"disabled", 1}, {"mods", mods}};
    });
    // Captures this so that a test can change bigDetail before the pack is built.
    op("instance.diag", [this](const Json&) {
      OrderedJson f = {{"title", "缺少前置"}, {"summary", "有模组缺依赖"},
                       {"details", OrderedJson::array({"create 需要 flywheel", bigDetail})},
                       {"mods", OrderedJson::array({"create", "ghost", "create"})}};
      return OrderedJson{{"findings", OrderedJson::array({f})}};
    });
    op("instance.console.tail", [](const Json& a) {
      // The pack asks for up to 3000 console lines since the last start.
      EXPECT_EQ(a.value("since", ""), "start");
      EXPECT_EQ(a.value("lines", 0), 3000);
      return OrderedJson{{"lines", OrderedJson::array({"[Tarnhold] 启动: java", "[12:00:00] [main/ERROR]: 坏了"})}};
    });
    op("instance.crashes", [](const Json& a) {
      // With a file argument, the operation returns that report's summary.
      if (a.contains("file")) return OrderedJson{{"summary", "摘要 of " + a["file"].get<std::string>()}};
      auto report = [](const char* name, const char* kind, bool now) {
        return OrderedJson{{"name", name}, {"kind", kind}, {"thisStart", now}};
      };
      // The pack takes the first JVM report of this start and the game report of this start, and
      // skips hs_err_2.log and the old report.
      return OrderedJson{{"reports", OrderedJson::array({report("hs_err_1.log", "jvm", true),
                                                         report("hs_err_2.log", "jvm", true),
                                                         report("old.txt", "game", false),
                                                         report("crash-1.txt", "game", true)})}};
    });
  }
  std::string bigDetail = "细节";
};

TEST_F(ContextTest, ThePack) {
  std::string id = NewSession("生存服");
  auto p = svc_->Context({}, Local(), id);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string text = (*p)["text"];
  EXPECT_EQ((*p)["lead"], "请帮我分析这台服务器的问题。");
  EXPECT_TRUE(text.starts_with("请帮我分析这台服务器的问题。\n\n## 实例信息\n")) << text;
  for (const char* want : {
           "名称：生存服；核心：neoforge 21.1.77（Minecraft 1.21.1）；状态：stopped\n",
           "Java：21（Tarnhold 便携版）；内存：最大 4096 MB、最小 1024 MB；本机内存 16000 MB，可用 8000 MB\n",
           "端口：25565；online-mode：（未设置）；模组 12 个（禁用 1 个）\n系统：Linux；Tarnhold 3.1.1\n",
           "## Tarnhold 本地规则的结论\n1. 缺少前置：有模组缺依赖\n   - create 需要 flywheel\n",
           "## 控制台（最近一次启动以来，只留 WARN / ERROR、异常和最后几行）\n",
           "## Java 虚拟机崩溃日志 hs_err_1.log（开头的摘要）\n摘要 of hs_err_1.log\n",
           "## 崩溃报告 crash-1.txt（节选）\n摘要 of crash-1.txt\n",
           "## 相关模组\ncreate 6.0（create.jar），已禁用：依赖 flywheel [1,)（必需）、optifine 不兼容\nghost：mods 目录里没有",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n---\n" << text;
  }
  // An empty extraJvm list gives no JVM-arguments line.
  EXPECT_EQ(text.find("JVM 参数"), std::string::npos);
  EXPECT_EQ(text.find("hs_err_2.log"), std::string::npos);
  EXPECT_EQ(text.find("old.txt"), std::string::npos);
  // The mod entry appears once, despite the duplicate in the findings.
  EXPECT_EQ(text.find("create 6.0", text.find("create 6.0") + 1), std::string::npos);
  // chars counts characters, not bytes.
  EXPECT_EQ((*p)["chars"], static_cast<int64_t>(util::RuneCount(text)));
  // attach excludes the 14-character lead and its two newlines, so it equals chars minus 16.
  EXPECT_EQ(View(id)["attach"], (*p)["chars"].get<int64_t>() - int64_t(util::RuneCount("请帮我分析这台服务器的问题。\n\n")));

  // Sent with a question of its own: the pack goes along and the title names the server.
  fake_.Script(kPath, {TextReply("看起来是缺依赖")});
  // An empty question with attach set sends the lead as the text, with the pack attached.
  ASSERT_TRUE(svc_->Send(Local(), id, "", true));
  ASSERT_TRUE(Idle(id));
  auto user = Items(id, "user").at(0);
  EXPECT_EQ(user["text"], "请帮我分析这台服务器的问题。");
  EXPECT_GT(user["attach"].get<int64_t>(), 0);
  EXPECT_EQ(View(id)["title"], "分析「生存服」的问题");
  // The pending attachment is cleared from the session once it has been sent.
  EXPECT_FALSE(View(id).contains("attach"));
  EXPECT_NE(fake_.Requests().back().body.find("## 实例信息"), std::string::npos);
}

TEST_F(ContextTest, PackIsCutAt60000Bytes) {
  // A 70000-byte detail pushes the pack past its limit.
  bigDetail = std::string(70000, 'x');
  std::string id = NewSession("生存服");
  auto p = svc_->Context({}, Local(), id);
  ASSERT_TRUE(p.ok());
  std::string text = (*p)["text"];
  EXPECT_TRUE(text.ends_with("\n……（后面太长，没有给出）"));
  // The limit is 60000 bytes plus the lead, the blank line and the cut notice.
  EXPECT_LE(text.size(), 60000 + std::string("请帮我分析这台服务器的问题。\n\n\n……（后面太长，没有给出）").size());
}

TEST_F(ContextTest, OldPackIsRefused) {
  std::string id = NewSession("生存服");
  ASSERT_TRUE(svc_->Context({}, Local(), id).ok());
  // After 31 minutes the pack is still shown but is refused with 409 when sent.
  clock_.Advance(std::chrono::minutes(31));
  EXPECT_GT(View(id)["attach"].get<int64_t>(), 0);  // still shown
  auto st = svc_->Send(Local(), id, "看看", true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ops::CodeOf(st.error()), 409);
  EXPECT_EQ(st.error().message(), "排错资料已经过期，请重新点「让 AI 分析」生成预览");
}

TEST_F(ContextTest, Errors) {
  std::string none = NewSession();
  auto p = svc_->Context({}, Local(), none);
  // A session with no server cannot build a pack; one naming an unknown server gets 404.
  EXPECT_EQ(p.error().message(), "这个会话没有关联服务器");
  std::string gone = NewSession("不存在的服");
  p = svc_->Context({}, Local(), gone);
  EXPECT_EQ(ops::CodeOf(p.error()), 404);
  EXPECT_EQ(p.error().message(), "服务器「不存在的服」不存在");
}

TEST(Pack, Helpers) {
  // fit keeps lines from the end while they fit: "bb\nccc" is 6 bytes, and adding "a\n" would make
  // 8, more than 7, so "a" is dropped and a note counting it is put in front.
  EXPECT_EQ(fit({"a", "bb", "ccc"}, 7), "……（前面还有 1 行，太长没有给出）\nbb\nccc");
  EXPECT_EQ(fit({"a", "bb"}, 100), "a\nbb");
  // Roughly four ASCII characters make one token, while each Chinese character counts as one.
  EXPECT_EQ(tokenEstimate(std::string(400, 'a')), 100);
  std::string zh;
  for (int i = 0; i < 400; ++i) zh += "中";
  EXPECT_EQ(tokenEstimate(zh), 400);
  // Each character takes 3 bytes in UTF-8, so 4 bytes hold only the first one whole.
  EXPECT_EQ(cutBytes("中文", 4), "中");
}

}  // namespace
}  // namespace th::assistant::testing
