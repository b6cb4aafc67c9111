// The assistant and proposal routes with a recording assistant: what each route passes
// on, its replies and statuses, and who may list and decide which proposals.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>

#include "app/config.h"
#include "ops/error.h"
#include "web/assistant.h"
#include "web_fixture.h"

namespace th::web {
namespace {

using testing::Body;

// Records every call; sessions "s_host" (opened here) and "s_lan" exist.
class FakeAssistant : public AssistantAPI {
 public:
  Result<std::pair<OrderedJson, EventFeed>> Subscribe(const ops::Caller&, std::string_view) override {
    return ops::Errorf(404, "会话不存在，可能已经被删掉了");
  }
  OrderedJson Status(const ops::Caller& c) override { return Note("status", c, ""), OrderedJson{{"local", c.Local}}; }
  Result<OrderedJson> List(const ops::Caller& c) override { return Note("list", c, ""), OrderedJson::array(); }
  Result<OrderedJson> Create(const ops::Caller& c, std::string_view inst) override {
    Note("create", c, inst);
    return OrderedJson{{"id", "s_new"}, {"inst", inst}};
  }
  Result<int> Clear(const ops::Caller& c) override { return Note("clear", c, ""), 3; }
  Result<OrderedJson> Get(const ops::Caller& c, std::string_view id) override {
    Note("get", c, id);
    return ops::Errorf(404, "会话不存在，可能已经被删掉了");
  }
  th::Status Delete(const ops::Caller& c, std::string_view id) override { return Note("delete", c, id), Ok(); }
  th::Status Send(const ops::Caller& c, bool attach, std::string_view id, std::string_view text) override {
    Note("send", c, std::string(id) + "|" + std::string(text) + "|" + (attach ? "attach" : ""));
    return ops::Errorf(409, "上一条消息还在回复，等它说完或者先点停止");
  }
  Result<OrderedJson> Context(std::stop_token, std::string_view id, const ops::Caller& c) override {
    Note("context", c, id);
    return OrderedJson{{"lead", "请帮我分析这台服务器的问题。"}};
  }
  th::Status Stop(const ops::Caller& c, std::string_view id) override { return Note("stop", c, id), Ok(); }
  th::Status Continue(const ops::Caller& c, std::string_view id) override { return Note("continue", c, id), Ok(); }
  Result<std::string> Sent(const ops::Caller& c, std::string_view id, std::string_view item,
                           std::string_view tool) override {
    Note("sent", c, std::string(id) + "|" + std::string(item) + "|" + std::string(tool));
    if (tool == "zz") return ops::Errorf(404, "没有这次工具调用");
    return std::string("给 AI 的原文");
  }
  th::Status CanDecide(const ops::Caller& c, const ops::Proposal& p) override {
    if (p.Caller.Source == "assistant" && !c.Local && p.Caller.Local) {
      return ops::Errorf(403, "这张确认卡片来自主机上的会话，只能在主机上处理。");
    }
    return Ok();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void Note(const char* what, const ops::Caller& c, std::string_view arg) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::string(what) + ":" + c.Source + ":" + std::string(arg));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class AssistantRoutesTest : public testing::WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    for (auto [name, level] : {std::pair{"demo.write", ops::Level::W}, std::pair{"demo.danger", ops::Level::D}}) {
      ops::Op op;
      op.Name = name;
      op.Title = name;
      op.Level = level;
      op.Run = [](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output {
        return OrderedJson{{"done", true}};
      };
      registry_->Register(std::move(op));
    }
    Options o;
    o.assistant = fake_;
    o.groups.assistant = AssistantRoutes(fake_);
    StartWith(std::move(o));
  }
  // Files a proposal of `op` for that AI caller; its id.
  std::string File(const std::string& op, ops::Caller c) {
    ops::DoResult r = registry_->Do({}, op, "{}", c);
    EXPECT_TRUE(r.proposal.has_value());
    return r.proposal ? r.proposal->ID : "";
  }
  std::shared_ptr<FakeAssistant> fake_ = std::make_shared<FakeAssistant>();
};

TEST_F(AssistantRoutesTest, SixteenRoutesPassTheirValuesOn) {
  int mine = 0;
  for (const std::string& p : server_->RoutePatterns()) {
    mine += p.find("/api/assistant") != std::string::npos || p.find("/api/ops/proposals") != std::string::npos ||
            p == "PUT /api/ai/assistant";
  }
  EXPECT_EQ(mine, 16);

  struct Case {
    std::string method, target, body;
    int status;
    std::string call;  // what the assistant was asked, "" for none
  };
  const std::vector<Case> cases = {
      {"GET", "/api/assistant", "", 200, "status:api:"},
      {"GET", "/api/assistant/sessions", "", 200, "list:api:"},
      {"POST", "/api/assistant/sessions", "", 200, "create:api:"},
      {"POST", "/api/assistant/sessions", R"({"inst":"生存服","x":1})", 200, "create:api:生存服"},
      {"POST", "/api/assistant/sessions", "{oops", 400, ""},
      {"POST", "/api/assistant/sessions", R"({"inst":5})", 400, ""},
      {"DELETE", "/api/assistant/sessions", "", 200, "clear:api:"},
      {"GET", "/api/assistant/sessions/s_a", "", 404, "get:api:s_a"},
      {"DELETE", "/api/assistant/sessions/s_a", "", 200, "delete:api:s_a"},
      {"POST", "/api/assistant/sessions/s_a/messages", R"({"text":"你好","attach":true})", 409,
       "send:api:s_a|你好|attach"},
      {"POST", "/api/assistant/sessions/s_a/context", "", 200, "context:api:s_a"},
      {"POST", "/api/assistant/sessions/s_a/stop", "", 200, "stop:api:s_a"},
      {"POST", "/api/assistant/sessions/s_a/continue", "", 200, "continue:api:s_a"},
      {"GET", "/api/assistant/sessions/s_a/sent?item=i3&tool=c1", "", 200, "sent:api:s_a|i3|c1"},
      {"GET", "/api/assistant/sessions/s_a/sent?item=i3&tool=zz", "", 404, "sent:api:s_a|i3|zz"},
      {"GET", "/api/assistant/sessions/s_a/events", "", 404, ""},
  };
  for (const Case& c : cases) {
    size_t before = fake_->Calls().size();
    auto r = Send(c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << r->body;
    auto calls = fake_->Calls();
    if (c.call.empty()) {
      EXPECT_EQ(calls.size(), before) << c.target;
    } else {
      ASSERT_EQ(calls.size(), before + 1) << c.target;
      EXPECT_EQ(calls.back(), c.call);
    }
  }
  Json bad = Body(Send("POST", "/api/assistant/sessions", "{oops"));
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("请求体不是合法的 JSON：")) << bad.dump();
  EXPECT_EQ(Body(Send("DELETE", "/api/assistant/sessions"))["data"]["deleted"], 3);
  EXPECT_EQ(Body(Send("GET", "/api/assistant/sessions/s_a/sent?item=i3"))["data"]["text"], "给 AI 的原文");
  EXPECT_EQ(Body(Send("POST", "/api/assistant/sessions/s_a/stop"))["data"], "ok");
}

TEST_F(AssistantRoutesTest, ProposalsAreDecidedByPeople) {
  std::string mcp = File("demo.write", {"mcp", "MCP 客户端", "", true});
  std::string danger = File("demo.danger", {"assistant", "本机", "s_host", true});
  std::string lanCard = File("demo.write", {"assistant", "192.168.1.9", "s_lan", false});
  Json all = Body(Send("GET", "/api/ops/proposals"));
  ASSERT_EQ(all["data"].size(), 3u) << all.dump();
  EXPECT_EQ(all["data"][0]["id"], mcp);
  EXPECT_EQ(all["data"][0]["caller"]["src"], "mcp");
  EXPECT_EQ(Body(Send("GET", "/api/ops/proposals?session=s_lan"))["data"].size(), 1u);

  // A dangerous operation needs the second confirmation; an empty body has none.
  auto r = Send("POST", "/api/ops/proposals/" + danger + "/confirm");
  EXPECT_EQ(r->status, 400) << r->body;
  r = Send("POST", "/api/ops/proposals/" + danger + "/confirm", R"({"ack":true})");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["data"]["done"], true);
  // A local API client may decide an MCP proposal.
  r = Send("POST", "/api/ops/proposals/" + mcp + "/reject", R"({"reason":"不要"})");
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(Body(r)["data"], "ok");
  EXPECT_EQ(Send("POST", "/api/ops/proposals/p_000000000000/confirm")->status, 404);

  std::string lan = testing::LANAddress();
  if (lan.empty()) GTEST_SKIP() << "this computer has no LAN address";
  ASSERT_TRUE(app::UpdateConfig([](app::Config& c) -> Status {
    c.listenLan = true;
    c.accessPasswordHash = "$2b$10$abcdefghijklmnopqrstuu5EYhXcK2F0vAvL1VRzFGOl.cWs5KOnC";
    return Ok();
  }));
  std::string mcp2 = File("demo.write", {"mcp", "MCP 客户端", "", true});
  std::string host2 = File("demo.write", {"assistant", "本机", "s_host", true});
  httplib::Client cli(lan, served_->port);
  cli.set_default_headers({{"X-Token", kToken}});
  Json seen = Body(cli.Get("/api/ops/proposals"));
  ASSERT_EQ(seen["data"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["data"][0]["id"], lanCard);
  auto refused = cli.Post("/api/ops/proposals/" + mcp2 + "/confirm", "", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(Body(refused)["error"], "外部 AI（MCP）提出的操作只能在运行 Tarnhold 的那台电脑上确认或拒绝");
  refused = cli.Post("/api/ops/proposals/" + host2 + "/reject", "", "application/json");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(cli.Post("/api/ops/proposals/p_000000000000/confirm", "", "application/json")->status, 404);
  EXPECT_EQ(cli.Post("/api/ops/proposals/" + lanCard + "/confirm", "", "application/json")->status, 200);
}

}  // namespace
}  // namespace th::web
