// The assistant over the HTTP API: the session routes, the event stream and the
// proposal routes, on a real server on 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/paths.h"
#include "assistant/wiring.h"
#include "fixture.h"
#include "inst/manager.h"
#include "platform/signals.h"
#include "web/assistant.h"
#include "web/front.h"
#include "web/server.h"

namespace th::assistant::testing {
namespace {

using testsupport::Eventually;

class HTTPTest : public AssistantTest {
 protected:
  void RegisterDemo() override {
    auto op = [this](std::string name, ops::Level level, OrderedJson out) {
      ops::Op o;
      o.Name = std::move(name);
      o.Title = o.Name == "instance.stop" ? "停止服务器" : "服务器列表";
      o.Level = level;
      o.Params = ops::Object({}, {});
      o.Run = [out](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output { return out; };
      reg_->Register(std::move(o));
    };
    op("instance.list", ops::Level::R, OrderedJson::array({{{"name", "生存服"}, {"status", "running"}}}));
    op("instance.stop", ops::Level::W, OrderedJson{{"stopped", true}});
    op("ai.assistant.set", ops::Level::H, "ok");
  }

  void SetUp() override {
    AssistantTest::SetUp();
    platform::IgnoreBrokenPipe();
    ASSERT_TRUE(app::InitAt(dir_.str()));
    mgr_ = inst::NewManager();
    web::Options o;
    o.token = kToken;
    auto api = WebAPI(svc_);
    o.assistant = api;
    o.groups.assistant = web::AssistantRoutes(api);
    server_ = web::New(*mgr_, *reg_, std::move(o));
    auto front = web::Front::Listen("127.0.0.1", 0, {});
    ASSERT_TRUE(front) << front.error().message();
    front_ = std::move(*front);
    ASSERT_TRUE(server_->Install(*front_));
  }
  void TearDown() override {
    if (front_) front_->Stop(std::chrono::seconds(10));
    AssistantTest::TearDown();
  }

  Json Call(const std::string& method, const std::string& target, const std::string& body = "",
            int* status = nullptr) {
    httplib::Client c("127.0.0.1", front_->port());
    c.set_read_timeout(10, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.body = body;
    req.headers = {{"X-Token", kToken}, {"Sec-Fetch-Site", "same-origin"}};
    auto res = c.send(req);
    if (!res) return Json();
    if (status) *status = res->status;
    return Json::parse(res->body, nullptr, false);
  }

  std::unique_ptr<inst::Manager> mgr_;
  std::unique_ptr<web::Server> server_;
  std::unique_ptr<web::Front> front_;
};

TEST_F(HTTPTest, SessionEventsAndCards) {
  fake_.Script(kPath, {CallsReply({{"c1", "instance_list", "{}"}}), TextReply("有一台：生存服")});
  Json created = Call("POST", "/api/assistant/sessions", R"({"inst":""})");
  ASSERT_TRUE(created["ok"]) << created.dump();
  std::string id = created["data"]["id"];
  EXPECT_TRUE(RE2::FullMatch(id, "s_[0-9a-f]{12}"));

  // The event stream, read on its own thread.
  std::mutex mu;
  std::set<std::string> types;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", front_->port());
    c.set_read_timeout(20, 0);
    std::string buf;
    c.Get("/api/assistant/sessions/" + id + "/events?token=" + kToken, [&](const char* data, size_t n) {
      buf.append(data, n);
      size_t at;
      while ((at = buf.find("\n\n")) != std::string::npos) {
        std::string rec = buf.substr(0, at);
        buf.erase(0, at + 2);
        if (rec.rfind("data: ", 0) == 0) {
          Json e = Json::parse(rec.substr(6), nullptr, false);
          std::lock_guard lock(mu);
          if (e.is_object()) types.insert(e.value("type", ""));
        }
      }
      return !done.load();
    });
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return types.count("session") > 0;
  }));
  Json sent = Call("POST", "/api/assistant/sessions/" + id + "/messages", R"({"text":"有哪些服务器"})");
  ASSERT_TRUE(sent["ok"]) << sent.dump();
  EXPECT_EQ(sent["data"], "ok");
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return types.count("state") && types.count("item") && types.count("delta");
  }));
  ASSERT_TRUE(Idle(id));
  done = true;
  ASSERT_TRUE(svc_->Delete(Local(), id));  // ends the stream
  reader.join();

  // A write leaves a pending card; confirming it over HTTP resumes the turn.
  fake_.Script(kPath, {CallsReply({{"c2", "instance_stop", "{}"}}), TextReply("停好了")});
  std::string id2 = Call("POST", "/api/assistant/sessions", "")["data"]["id"];
  ASSERT_TRUE(Call("POST", "/api/assistant/sessions/" + id2 + "/messages", R"({"text":"停掉它"})")["ok"]);
  ASSERT_TRUE(Eventually([&] { return View(id2)["waiting"] == true && View(id2)["busy"] == false; }));
  Json pending = Call("GET", "/api/ops/proposals?session=" + id2);
  ASSERT_EQ(pending["data"].size(), 1u) << pending.dump();
  std::string pid = pending["data"][0]["id"];
  EXPECT_EQ(pending["data"][0]["caller"]["src"], "assistant");
  Json confirmed = Call("POST", "/api/ops/proposals/" + pid + "/confirm", "");
  ASSERT_TRUE(confirmed["ok"]) << confirmed.dump();
  EXPECT_EQ(confirmed["data"]["stopped"], true);
  ASSERT_TRUE(Eventually([&] { return fake_.Count(kPath) == 4 && View(id2)["busy"] == false; }));
  std::string item = Items(id2, "assistant").at(0)["id"];
  Json text = Call("GET", "/api/assistant/sessions/" + id2 + "/sent?item=" + item + "&tool=c2");
  std::string t = text["data"]["text"];
  EXPECT_TRUE(t.starts_with("用户确认了，已经执行。结果：")) << t;
  EXPECT_NE(t.find("【数据开始"), std::string::npos);

  // Errors keep their status; a body that is not JSON is refused.
  int status = 0;
  Json missing = Call("GET", "/api/assistant/sessions/s_000000000000", "", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(missing["error"], "会话不存在，可能已经被删掉了");
  Json bad = Call("POST", "/api/assistant/sessions", "{oops", &status);
  EXPECT_EQ(status, 400);
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("请求体不是合法的 JSON：")) << bad.dump();
  Json wrongTool = Call("GET", "/api/assistant/sessions/" + id2 + "/sent?item=" + item + "&tool=zz", "", &status);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(wrongTool["error"], "没有这次工具调用");
  Json cleared = Call("DELETE", "/api/assistant/sessions");
  EXPECT_EQ(cleared["data"]["deleted"], 1);
  Json st = Call("GET", "/api/assistant");
  EXPECT_EQ(st["data"]["enabled"], true);
  EXPECT_EQ(st["data"]["local"], true);
}

TEST(CanDecide, MCPProposalsOnlyOnThisComputer) {
  ops::Proposal p;
  p.Caller = {"mcp", "MCP 客户端", "", true};
  ops::Caller lan{"lan", "192.168.1.2", "", false};
  auto st = web::canDecide(nullptr, lan, p);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ops::CodeOf(st.error()), 403);
  EXPECT_EQ(st.error().message(), "外部 AI（MCP）提出的操作只能在运行 Tarnhold 的那台电脑上确认或拒绝");
  EXPECT_TRUE(web::canDecide(nullptr, {"api", "本机", "", true}, p));
}

}  // namespace
}  // namespace th::assistant::testing
