#include <gtest/gtest.h>
#include <sys/stat.h>

#include <re2/re2.h>

#include <fstream>
#include <set>

#include "fixture.h"
#include "util/files.h"

namespace th::assistant::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(AssistantTest, CreateWritesPrivateFile) {
  auto v = svc_->Create(Local(), "  生存服  ");
  ASSERT_TRUE(v.ok());
  std::string id = (*v)["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "s_[0-9a-f]{12}")) << id;
  EXPECT_EQ((*v)["title"], "新会话 · 生存服");
  EXPECT_EQ((*v)["inst"], "生存服");
  EXPECT_EQ((*v)["origin"], "local");
  EXPECT_EQ((*v)["items"], OrderedJson::array());
  fs::path file = dir_.path() / "sessions" / (id + ".json");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = util::ReadFile(file);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->starts_with(R"({"v":1,"id":")" + id + "\""));
  EXPECT_TRUE(text->ends_with("\n"));
  // The prompt names the session's server.
  Json saved = Json::parse(*text);
  EXPECT_NE(saved["conv"]["system"].get<std::string>().find("这个会话关联的实例是「生存服」"), std::string::npos);
  // Hidden operations never become tools.
  EXPECT_TRUE(saved["tools"].contains("demo_info"));
  EXPECT_FALSE(saved["tools"].contains("ops_log"));
}

TEST_F(AssistantTest, InstanceNameLength) {
  EXPECT_TRUE(svc_->Create(Local(), std::string(100, 'a')).ok());
  auto v = svc_->Create(Local(), std::string(101, 'a'));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "服务器名称太长");
}

TEST_F(AssistantTest, AccessAndVisibility) {
  std::string host = NewSession();
  auto lan = svc_->Create(LAN(), "");
  ASSERT_TRUE(lan.ok());
  std::string lanID = (*lan)["id"];
  EXPECT_EQ((*lan)["origin"], "lan");
  EXPECT_EQ((*lan)["actor"], "192.168.1.9");
  // A LAN device sees only LAN sessions; a host session is "not there" for it.
  auto list = svc_->List(LAN());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], lanID);
  EXPECT_EQ(svc_->List(Local())->size(), 2u);
  auto get = svc_->Get(LAN(), host);
  EXPECT_EQ(ops::CodeOf(get.error()), 404);
  EXPECT_EQ(get.error().message(), "会话不存在，可能已经被删掉了");
  EXPECT_EQ(ops::CodeOf(svc_->Delete(LAN(), host).error()), 404);
  // Only people use the assistant.
  auto ai = svc_->List({"assistant", "x", "", true});
  EXPECT_EQ(ops::CodeOf(ai.error()), 403);
  EXPECT_EQ(ai.error().message(), "只有人能用助手");
  // The LAN switch.
  ASSERT_TRUE(ai_->SetLANAssistant(false));
  auto off = svc_->Get(LAN(), lanID);
  EXPECT_EQ(ops::CodeOf(off.error()), 403);
  EXPECT_EQ(off.error().message(), "主机关闭了「局域网可用 AI 助手」，局域网登录的设备不能用助手");
  EXPECT_FALSE(svc_->Status(LAN())["allowed"]);
  EXPECT_TRUE(svc_->Status(Local())["allowed"]);
  ASSERT_TRUE(ai_->SetLANAssistant(true));
  // A LAN device's Clear removes only what it sees.
  EXPECT_EQ(*svc_->Clear(LAN()), 1);
  EXPECT_TRUE(svc_->Get(Local(), host).ok());
}

TEST_F(AssistantTest, CanDecide) {
  ops::Proposal p;
  p.Caller = {"assistant", "本机", "s_000000000000", true};
  EXPECT_TRUE(svc_->CanDecide(Local(), p));
  auto st = svc_->CanDecide(LAN(), p);
  EXPECT_EQ(st.error().message(), "这张确认卡片来自主机上的会话，只能在主机上处理。");
  p.Caller.Local = false;
  EXPECT_TRUE(svc_->CanDecide(LAN(), p));
  ASSERT_TRUE(ai_->SetLANAssistant(false));
  EXPECT_EQ(svc_->CanDecide(LAN(), p).error().message(),
            "主机关闭了「局域网可用 AI 助手」，局域网登录的设备不能处理确认卡片。");
  p.Caller.Source = "mcp";
  EXPECT_TRUE(svc_->CanDecide(LAN(), p));  // the MCP rule is the HTTP layer's
}

TEST_F(AssistantTest, PruneKeepsTwentyPerOrigin) {
  std::string first = NewSession();
  std::string lanFirst = (*svc_->Create(LAN(), ""))["id"];
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    NewSession();
  }
  EXPECT_EQ(ops::CodeOf(svc_->Get(Local(), first).error()), 404);
  EXPECT_FALSE(fs::exists(dir_.path() / "sessions" / (first + ".json")));
  // A LAN device's session is not pushed out by the host's.
  EXPECT_TRUE(svc_->Get(LAN(), lanFirst).ok());
  EXPECT_EQ(svc_->List(Local())->size(), 21u);
}

TEST_F(AssistantTest, PruneDropsTheOldestEvenWhileItWaitsOnCardsButNeverTheNewSession) {
  std::vector<testsupport::AIReply> cards;
  for (int i = 0; i < 20; ++i) cards.push_back(CallsReply({{"w1", "demo_start", "{}"}}));
  fake_.Script(kPath, cards);
  std::vector<std::string> ids, pids;
  for (int i = 0; i < 20; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ids.push_back(NewSession());
    ASSERT_TRUE(svc_->Send(Local(), ids.back(), "启动它", false));
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return View(ids.back())["waiting"] == true && View(ids.back())["busy"] == false; }));
    pids.push_back(Items(ids.back(), "assistant").at(0)["tools"][0]["proposal"]["id"]);
  }
  // All twenty wait on a card; the clock stands still, so the new one is no newer.
  auto made = svc_->Create(Local(), "");
  ASSERT_TRUE(made.ok());
  const std::string fresh = (*made)["id"];
  EXPECT_TRUE(svc_->Get(Local(), fresh).ok()) << "the session just made is kept";
  EXPECT_EQ(svc_->List(Local())->size(), 20u);
  // The oldest went, and its card with it: nobody can confirm it any more.
  EXPECT_EQ(ops::CodeOf(svc_->Get(Local(), ids[0]).error()), 404);
  EXPECT_FALSE(reg_->Proposal(pids[0]).has_value());
  ops::Output late = reg_->ConfirmWith({}, pids[0], false, false, Local());
  ASSERT_TRUE(late.err);
  EXPECT_EQ(ops::CodeOf(*late.err), 404);
  EXPECT_TRUE(svc_->Get(Local(), ids[1]).ok());
  EXPECT_TRUE(reg_->Proposal(pids[1]).has_value());
}

TEST_F(AssistantTest, HostileFilesAreSkippedAndKept) {
  std::string good = NewSession();
  fs::path dir = dir_.path() / "sessions";
  auto goodText = *util::ReadFile(dir / (good + ".json"));
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
  };
  std::string otherID = "s_aaaaaaaaaaaa";
  std::string renamed = goodText;
  renamed.replace(renamed.find(good), good.size(), otherID);
  write("s_bbbbbbbbbbbb.json", renamed);  // id differs from the file name
  write("s_cccccccccccc.json", R"({"v":2,"id":"s_cccccccccccc","conv":{}})");
  write("s_dddddddddddd.json", R"({"v":1,"id":"","conv":{}})");
  write("s_eeeeeeeeeeee.json", R"({"v":1,"id":"s_eeeeeeeeeeee"})");
  write("s_ffffffffffff.json", std::string(100000, '['));
  write("notes.json", goodText);
  write("s_000000000001.json", "\xff\xfe garbage");
  svc_->Drain();
  svc_ = Make();
  auto list = svc_->List(Local());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]["id"], good);
  for (const char* name : {"s_bbbbbbbbbbbb.json", "s_cccccccccccc.json", "s_eeeeeeeeeeee.json", "notes.json"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST_F(AssistantTest, SentAndSubscribe) {
  fake_.Script(kPath, {TextReply("你好呀")});
  std::string id = NewSession();
  auto sub = svc_->Subscribe(Local(), id);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->view["id"], id);
  ASSERT_TRUE(svc_->Send(Local(), id, "你好", false));
  ASSERT_TRUE(Idle(id));
  std::set<std::string> types;
  while (auto e = sub->queue->Next(std::chrono::milliseconds(50))) types.insert(Json::parse(*e)["type"]);
  for (const char* t : {"state", "item", "delta"}) EXPECT_TRUE(types.count(t)) << t;
  std::string user = Items(id, "user").at(0)["id"];
  EXPECT_EQ(*svc_->Sent(Local(), id, user, ""), "你好");
  std::string reply = Items(id, "assistant").at(0)["id"];
  EXPECT_EQ(*svc_->Sent(Local(), id, reply, ""), "你好呀");
  EXPECT_EQ(svc_->Sent(Local(), id, "i99", "").error().message(), "没有这一条");
  EXPECT_EQ(svc_->Sent(Local(), id, reply, "nope").error().message(), "没有这次工具调用");
  EXPECT_EQ(View(id)["title"], "你好");
  // Deleting the session closes its streams.
  ASSERT_TRUE(svc_->Delete(Local(), id));
  EXPECT_TRUE(testsupport::Eventually([&] { return sub->queue->Closed(); }));
  sub->cancel();
}

TEST(Hub, SlowSubscriberIsDropped) {
  Hub hub;
  auto slow = hub.Subscribe();
  auto fast = hub.Subscribe();
  for (int i = 0; i < 300; ++i) {
    hub.Publish(OrderedJson{{"type", "delta"}, {"i", i}});
    while (fast->Next(std::chrono::milliseconds(0))) {
    }
  }
  int n = 0;
  while (slow->Next(std::chrono::milliseconds(0))) ++n;
  EXPECT_EQ(n, 256);
  EXPECT_TRUE(slow->Closed());
  EXPECT_FALSE(fast->Closed());
}

TEST_F(AssistantTest, StaleAfterProviderChange) {
  std::string id = NewSession();
  ASSERT_TRUE(ai_->SetProvider({.Model = std::string("m2")}));
  EXPECT_FALSE(View(id).contains("stale"));  // a model change under the OpenAI style is fine
  ASSERT_TRUE(ai_->SetProvider({.BaseURL = fake_.base() + "/other"}));
  EXPECT_EQ(View(id)["stale"], "AI 的服务商或接口地址改过了，这个会话不能接着用，请开新会话");
  auto st = svc_->Send(Local(), id, "hi", false);
  EXPECT_EQ(ops::CodeOf(st.error()), 409);
}

}  // namespace
}  // namespace th::assistant::testing
