// An assistant over a real registry with demo operations, a real AI service pointed at
// a scripted local provider (OpenAI style), a temporary session folder and a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/service.h"
#include "assistant/service.h"
#include "ops/registry.h"
#include "ops/schema.h"
#include "support/eventually.h"
#include "support/fake_ai.h"
#include "support/scoped_temp_dir.h"

namespace th::assistant::testing {

inline constexpr char kKey[] = "sk-test-secret-12345";
inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";
inline constexpr char kHome[] = "/home/tester";

class MemKeys : public ai::KeyStore {
 public:
  th::Result<std::string> Get(const std::string& name) const override {
    std::lock_guard lock(mu_);
    return name == ai::kKeyName ? key_ : std::string();
  }
  ai::KeyState State(const std::string& name) const override {
    std::lock_guard lock(mu_);
    return {.set = name == ai::kKeyName && !key_.empty(), .broken = false};
  }
  th::Status Set(const std::string& name, const std::string& value) const override {
    std::lock_guard lock(mu_);
    if (name == ai::kKeyName) key_ = value;
    return Ok();
  }

 private:
  mutable std::mutex mu_;
  mutable std::string key_;
};

// One streamed OpenAI-style reply with text.
inline testsupport::AIReply TextReply(const std::string& text) {
  testsupport::AIReply r;
  r.steps.push_back({testsupport::SSE(util::Dump(
      OrderedJson{{"choices", {{{"delta", {{"content", text}}}}}}}))});
  r.steps.push_back({testsupport::SSE(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")});
  r.steps.push_back({testsupport::SSE("[DONE]")});
  return r;
}

struct Call {
  std::string id, name, args;
};

// One streamed reply that calls tools.
inline testsupport::AIReply CallsReply(const std::vector<Call>& calls) {
  testsupport::AIReply r;
  for (size_t i = 0; i < calls.size(); ++i) {
    OrderedJson tc = {{"index", i},
                      {"id", calls[i].id},
                      {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}};
    r.steps.push_back({testsupport::SSE(
        util::Dump(OrderedJson{{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}}))});
  }
  r.steps.push_back({testsupport::SSE(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})")});
  r.steps.push_back({testsupport::SSE("[DONE]")});
  return r;
}

class AssistantTest : public ::testing::Test {
 protected:
  static constexpr char kPath[] = "/chat/completions";

  void SetUp() override {
    ai_ = ai::NewService(ai::ServiceOptions{.dir = dir_.path() / "ai",
                                            .keys = std::make_shared<MemKeys>(),
                                            .clock = &clock_,
                                            .retryDelay = std::chrono::milliseconds(1)});
    ASSERT_TRUE(ai_->SetProvider({.Preset = "custom",
                                  .Protocol = std::string("openai"),
                                  .BaseURL = fake_.base(),
                                  .Model = "m1",
                                  .Key = std::string(kKey)}));
    MakeRegistry();
    svc_ = Make();
  }
  void TearDown() override {
    if (svc_) svc_->Drain();
  }

  std::shared_ptr<Service> Make() {
    auto r = std::make_shared<Redactor>();
    r->Home = kHome;
    r->Secrets = [] { return std::vector<std::string>{kToken, kKey}; };
    return Service::New(Options{.reg = reg_.get(),
                                .ai = ai_,
                                .dir = dir_.path() / "sessions",
                                .redact = r,
                                .clock = &clock_,
                                .afterFile = [this](const std::string& pid) {
                                  if (afterFile) afterFile(pid);
                                }});
  }

  virtual void MakeRegistry() {
    reg_ = std::make_unique<ops::Registry>(nullptr, clock_);
    RegisterDemo();
  }
  virtual void RegisterDemo() {
    using ops::Level;
    auto demo = [this](std::string name, std::string title, Level level, OrderedJson out) {
      ops::Op op;
      op.Name = std::move(name);
      op.Title = std::move(title);
      op.Desc = "演示操作。";
      op.Level = level;
      op.Run = [this, out](const ops::Context&, const ops::Caller&, const ops::Args& a) -> ops::Output {
        std::lock_guard lock(mu_);
        runs_.push_back(a.text());
        return out;
      };
      reg_->Register(std::move(op));
    };
    demo("demo.info", "查看信息", Level::R,
         OrderedJson{{"path", std::string(kHome) + "/servers/a"}, {"token", std::string("t=") + kToken}});
    demo("demo.start", "启动服务器", Level::W, "started");
    demo("demo.wipe", "清空世界", Level::D, "wiped");
    demo("ops.log", "操作日志", Level::R, OrderedJson::array());
  }

  ops::Caller Local() { return {"ui", "本机", "", true}; }
  ops::Caller LAN() { return {"lan", "192.168.1.9", "", false}; }

  std::string NewSession(const std::string& inst = "") {
    auto v = svc_->Create(Local(), inst);
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().message());
    return v.ok() ? (*v)["id"].get<std::string>() : "";
  }
  OrderedJson View(const std::string& id) {
    auto v = svc_->Get(Local(), id);
    // Through the text form, as the page receives it (raw leaves become values).
    return v.ok() ? OrderedJson::parse(util::Dump(*v)) : OrderedJson();
  }
  // Waits until the session is neither busy nor mid-turn.
  bool Idle(const std::string& id) {
    return testsupport::Eventually([&] { return !View(id).value("busy", true); });
  }
  // The items of kind `kind`.
  std::vector<OrderedJson> Items(const std::string& id, const std::string& kind) {
    std::vector<OrderedJson> out;
    OrderedJson view = View(id);
    for (const auto& it : view["items"]) {
      if (it["kind"] == kind) out.push_back(it);
    }
    return out;
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  testsupport::ScopedTempDir dir_;
  util::FakeClock clock_{std::chrono::system_clock::now()};
  testsupport::FakeAI fake_;
  std::unique_ptr<ops::Registry> reg_;
  std::shared_ptr<ai::Service> ai_;
  std::shared_ptr<Service> svc_;
  std::function<void(const std::string&)> afterFile;
  std::mutex mu_;
  std::vector<std::string> runs_;
};

}  // namespace th::assistant::testing
