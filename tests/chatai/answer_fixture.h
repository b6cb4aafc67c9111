// The answering turn against a scripted fake AI provider: the rooms' fake backend, which
// here also answers the commands it is sent with console lines (at once or late, through
// the service's line hook) and can fail a send; a game.info stand-in in the registry; a
// redactor that knows a home folder and a secret.
#pragma once

#include <map>
#include <set>
#include <thread>

#include "assistant/redact.h"
#include "rooms_fixture.h"
#include "support/fake_ai.h"

namespace th::chatai::testing {

// One console line the server prints after a command, `after` its arrival.
struct Echo {
  std::chrono::milliseconds after{0};
  std::string line;
};

// A fake backend scripted per command: a command can be made to fail, to run a hook first, or to
// be echoed with console lines that are fed back to the service from a separate thread after the
// send.
class ReplyingBackend : public FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  ~ReplyingBackend() override { Stop(); }

  // The scripts for the command are copied under the lock, but the hook and the base Send run
  // outside it. A hook may therefore call Reply, Fail, OnSend or the service without deadlocking
  // on mu_.
  Status Send(const std::string& inst, const std::string& command,
              const std::string& log) override {
    std::vector<Echo> echo;
    std::function<void()> before;
    {
      std::lock_guard lock(mu_);
      // A failing command returns before FakeBackend::Send, so the base backend never records it.
      if (failing_.contains(command)) return Error("服务器没有在运行");
      if (auto it = replies_.find(command); it != replies_.end()) echo = it->second;
      if (auto it = hooks_.find(command); it != hooks_.end()) before = it->second;
    }
    // The hook runs before the base Send, so it sees the state from before the command counted as
    // sent.
    if (before) before();
    Status st = FakeBackend::Send(inst, command, log);
    // The echo thread starts whatever status the base Send returned.
    if (!echo.empty()) {
      std::lock_guard lock(mu_);
      // The thread copies inst and echo but keeps `this`, so it must be joined before the backend
      // dies; the destructor and TearDown both call Stop for that.
      threads_.emplace_back([this, inst, echo] {
        auto start = std::chrono::steady_clock::now();
        for (const Echo& e : echo) {
          // Each offset is measured from one start, not from the previous line. For {0ms, 700ms,
          // 2500ms}, the third line comes 2.5 s after the send, not 3.2 s. An offset that has
          // already passed fires at once.
          std::this_thread::sleep_until(start + e.after);
          // Lines are dropped when no service is linked or the linked one is gone.
          if (auto s = svc.lock()) s->OnLine(inst, e.line);
        }
      });
    }
    return st;
  }
  // Matching is by exact string, so the key must be the command as the service sends it. The
  // locate test scripts the lowercased form. A second call for the same command replaces the first
  // script.
  void Reply(const std::string& command, std::vector<Echo> lines) {
    std::lock_guard lock(mu_);
    replies_[command] = std::move(lines);
  }
  // There is no way to clear a failure; it lasts for the backend's life.
  void Fail(const std::string& command) {
    std::lock_guard lock(mu_);
    failing_.insert(command);
  }
  // Runs `f` when `command` is sent, before it counts as sent.
  void OnSend(const std::string& command, std::function<void()> f) {
    std::lock_guard lock(mu_);
    hooks_[command] = std::move(f);
  }
  // The list is swapped out under the lock and joined outside it, so Send can keep adding threads
  // meanwhile. Threads added after the swap are left for a later Stop. A join blocks until that
  // thread's last scheduled line is due.
  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Weak, so the backend never keeps a service alive; BuildTurn sets it on each rebuild.
  std::weak_ptr<Service> svc;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<Echo>> replies_;
  std::set<std::string> failing_;
  std::map<std::string, std::function<void()>> hooks_;
  std::vector<std::thread> threads_;
};

// Wraps a message in the server log shape, with a fixed time and the server thread prefix.
inline std::string Line(const std::string& msg) {
  return "[10:00:01] [Server thread/INFO]: " + msg;
}

// OpenAI-style streamed replies.
struct Call {
  std::string name;
  std::string args = "{}";
};

// Four stream events: the text as one content delta, an empty delta with finish_reason "stop", a
// usage-only chunk with no choices, and the [DONE] terminator. The token counts default to 100 in
// and 20 out.
inline testsupport::AIReply TextReply(const std::string& text, int in = 100, int out = 20) {
  using testsupport::SSE;
  OrderedJson delta = {
      {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}};
  OrderedJson fin = {
      {"choices", {{{"index", 0}, {"delta", OrderedJson::object()}, {"finish_reason", "stop"}}}}};
  OrderedJson use = {{"choices", OrderedJson::array()},
                     {"usage", {{"prompt_tokens", in}, {"completion_tokens", out}}}};
  return testsupport::AIReply{.steps = {{.raw = SSE(util::Dump(delta))},
                                        {.raw = SSE(util::Dump(fin))},
                                        {.raw = SSE(util::Dump(use))},
                                        {.raw = SSE("[DONE]")}}};
}

// Each call i becomes one chunk with id "call_i", carrying its whole arguments string at once,
// after the optional text. `finish` lets a test end the reply with "length" instead of
// "tool_calls". Usage is fixed at 100 in and 20 out.
inline testsupport::AIReply CallsReply(const std::vector<Call>& calls, const std::string& text = "",
                                       const std::string& finish = "tool_calls") {
  using testsupport::SSE;
  testsupport::AIReply r;
  if (!text.empty()) {
    OrderedJson delta = {
        {"choices", {{{"index", 0}, {"delta", {{"role", "assistant"}, {"content", text}}}}}}};
    r.steps.push_back({.raw = SSE(util::Dump(delta))});
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    OrderedJson tc = {{"index", i},
                      {"id", "call_" + std::to_string(i)},
                      {"type", "function"},
                      {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}};
    OrderedJson delta = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {tc}}}}}}}};
    r.steps.push_back({.raw = SSE(util::Dump(delta))});
  }
  OrderedJson fin = {
      {"choices", {{{"index", 0}, {"delta", OrderedJson::object()}, {"finish_reason", finish}}}}};
  OrderedJson use = {{"choices", OrderedJson::array()},
                     {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 20}}}};
  r.steps.push_back({.raw = SSE(util::Dump(fin))});
  r.steps.push_back({.raw = SSE(util::Dump(use))});
  r.steps.push_back({.raw = SSE("[DONE]")});
  return r;
}

// A tool result marked as an error, as the provider sees it.
inline std::string Failed(const std::string& text) { return "工具执行出错：" + text; }

inline Call RunCommand(const std::string& command) {
  return Call{"run_command", util::Dump(OrderedJson{{"command", command}})};
}

// The path the fake provider serves scripts at and counts requests on.
constexpr char kChatPath[] = "/v1/chat/completions";
// The redactor built in BuildTurn knows both values; the tests check that neither appears in a
// request body.
constexpr char kSecret[] = "tok-0123456789abcdef";
constexpr char kHome[] = "/home/tester";

class AnswerTest : public RoomsTest {
 protected:
  void SetUp() override {
    RoomsTest::SetUp();
    // This must replace backend_ before BuildTurn, which hands backend_ to the service.
    replying_ = std::make_shared<ReplyingBackend>(dir_.str());
    replying_->SetOnline({"Steve", "Alex"});
    replying_->SetStarted(At("2025-03-07T09:00:00Z"));
    backend_ = replying_;
    ASSERT_TRUE(ai_->SetProvider({.Preset = "custom",
                                  .Protocol = std::string("openai"),
                                  .BaseURL = fake_.base() + "/v1",
                                  .Model = std::string("m1")}));
    // This op counts its runs and, when infoFails_ is set, fails with an error naming kHome. Its
    // success output also names kHome, so the redaction of tool results can be checked both ways.
    ops::Op info;
    info.Name = "game.info";
    info.Title = "查看服务器的基本情况（游戏内 AI 用）";
    info.Level = ops::Level::R;
    info.InGame = true;
    info.Run = [this](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output {
      ++infoRuns_;
      if (infoFails_) return Error(std::string("读不到 ") + kHome + "/srv");
      return OrderedJson{{"core", "Paper"}, {"mc", "1.20.1"}, {"dir", std::string(kHome) + "/srv"}};
    };
    reg_->Register(std::move(info));
    // Only Steve may run commands. A cooldown of 0 lets one test ask several questions in a row.
    WriteSettings(
        R"({"v":2,"enabled":true,"allowed":["Steve"],"cooldown":0,"custom":["cooldown"]})");
  }
  void TearDown() override {
    // Stopping first makes sure no echo thread is still calling into the service while the base
    // fixture tears down.
    replying_->Stop();
    RoomsTest::TearDown();
  }
  // Zero waits are passed through unchanged; in SilenceIsToldWithTheWindow, a zero cmdWait reports
  // a 2-second window. Each call builds a new service and relinks the backend to it.
  void BuildTurn(std::chrono::milliseconds cmdWait = 0ms, std::chrono::milliseconds slowWait = 0ms,
                 std::chrono::milliseconds timeout = 0ms,
                 std::shared_ptr<Companions> comps = nullptr) {
    auto red = std::make_shared<assistant::Redactor>();
    red->Home = kHome;
    red->Secrets = [] { return std::vector<std::string>{kSecret}; };
    svc_ = Service::New(Options{.backend = backend_,
                                .ai = ai_,
                                .reg = reg_.get(),
                                .redact = red,
                                .clock = &clock_,
                                .cmdWait = cmdWait,
                                .slowWait = slowWait,
                                .timeout = timeout,
                                .comps = std::move(comps)});
    replying_->svc = svc_;
  }
  void Script(std::vector<testsupport::AIReply> replies) {
    fake_.Script(kChatPath, std::move(replies));
  }
  // The messages of the n-th request to the provider.
  Json Messages(size_t n) {
    auto reqs = fake_.Requests();
    // A request index past the end gives a null Json, which iterates as empty, so ToolResults then
    // returns nothing.
    if (n >= reqs.size()) return Json();
    return Json::parse(reqs[n].body)["messages"];
  }
  // The tool results of the n-th request, in order.
  std::vector<std::string> ToolResults(size_t n) {
    std::vector<std::string> out;
    for (const auto& m : Messages(n)) {
      if (m["role"] == "tool") out.push_back(m["content"]);
    }
    return out;
  }
  Json LastEntry() {
    Json st = StateFile();
    // Gives the newest history entry, or null when the history is empty.
    return st["history"].empty() ? Json() : st["history"].back();
  }
  std::vector<ops::Record> OpLog(const std::string& op) {
    // Up to 100 records for instance "s" and source "gamechat".
    return log_->Query("s", "gamechat", op, 100);
  }

  testsupport::FakeAI fake_;
  std::shared_ptr<ReplyingBackend> replying_;
  // Atomic, so the op's lambda and the test body can touch these counters from different threads.
  std::atomic<int> infoRuns_{0};
  std::atomic<bool> infoFails_{false};
};

}  // namespace th::chatai::testing
