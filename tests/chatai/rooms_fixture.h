// A chat AI service over a fake backend (one server "s" in a temporary folder, its online
// list, start time and every command sent), a real AI service (not configured, or the
// custom preset on a closed local port), a registry with an operation log and a fake
// clock. Questions the rooms accept go to a recorder that tests can hold up.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ai/ledger.h"
#include "ai/service.h"
#include "chatai/service.h"
#include "ops/oplog.h"
#include "ops/registry.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::chatai::testing {

using namespace std::chrono_literals;

inline util::SysTime At(const char* rfc3339) { return *util::ParseRFC3339(rfc3339); }

// A gate that holds callers while closed.
class Gate {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    --waiting_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

struct Sent {
  std::string command, log;
};

class FakeBackend : public Backend {
 public:
  explicit FakeBackend(std::string dir) : dir_(std::move(dir)) {}

  Result<std::string> Dir(const std::string& inst) override {
    if (inst != "s") return Errorf("服务器「{}」不存在", inst);
    std::lock_guard lock(mu_);
    return dir_;
  }
  Result<chatai::Info> Info(const std::string& inst) override {
    if (inst != "s") return Errorf("服务器「{}」不存在", inst);
    std::lock_guard lock(mu_);
    return info_;
  }
  std::vector<std::string> Online(const std::string& inst) override {
    std::lock_guard lock(mu_);
    return inst == "s" ? online_ : std::vector<std::string>{};
  }
  Result<chatai::Players> Players(const std::string&) override {
    std::lock_guard lock(mu_);
    chatai::Players p = lists_;
    p.Online = online_;
    return p;
  }
  Status Send(const std::string&, const std::string& command, const std::string& log) override {
    gate.Pass();
    std::lock_guard lock(mu_);
    sent_.push_back({command, log});
    return Ok();
  }

  void SetOnline(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    online_ = std::move(names);
  }
  void SetStarted(util::SysTime t) {
    std::lock_guard lock(mu_);
    info_.Started = t;
  }
  void SetInfo(chatai::Info info) {
    std::lock_guard lock(mu_);
    info_ = std::move(info);
  }
  // The white list, operators and the white-list switch (the online list is SetOnline's).
  void SetLists(chatai::Players lists) {
    std::lock_guard lock(mu_);
    lists_ = std::move(lists);
  }
  void SetDir(std::string dir) {
    std::lock_guard lock(mu_);
    dir_ = std::move(dir);
  }
  // What was sent since the last call.
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

  Gate gate;

 private:
  std::mutex mu_;
  std::string dir_;
  chatai::Info info_{.Core = "vanilla", .MC = "1.20.1", .Status = "running"};
  std::vector<std::string> online_;
  chatai::Players lists_;
  std::vector<Sent> sent_;
};

// The companion service as the chat AI sees it: `live` is what Live answers, `act` (none:
// the error "不支持") answers each action, and every action asked for is kept in `calls`.
class FakeCompanions : public Companions {
 public:
  struct Call {
    std::string inst, op;
    OrderedJson args;
    Origin origin;
  };
  Result<ActResult> Act(std::stop_token, const std::string& inst, const std::string& op,
                        const OrderedJson& args, const Origin& origin) override {
    Call call{.inst = inst, .op = op, .args = args, .origin = origin};
    std::function<Result<ActResult>(const Call&)> answer;
    {
      std::lock_guard lock(mu);
      calls.push_back(call);
      answer = act;
    }
    if (!answer) return Error("不支持");
    return answer(call);
  }
  LiveSet Live(const std::string&) override {
    std::lock_guard lock(mu);
    return live;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  std::mutex mu;
  LiveSet live;
  std::function<Result<ActResult>(const Call&)> act;
  std::vector<Call> calls;
};

class RoomsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<FakeBackend>(dir_.str());
    backend_->SetOnline({"Steve"});
    backend_->SetStarted(At("2025-03-07T09:00:00Z"));
    ai_ = ai::NewService(ai::ServiceOptions{.dir = dir_.path() / "ai", .clock = &clock_});
    log_ = std::make_shared<ops::Log>(dir_.path() / "ops", clock_);
    reg_ = std::make_unique<ops::Registry>(log_, clock_);
  }
  void TearDown() override {
    backend_->gate.Open();
    answerGate.Open();
    svc_.reset();
  }

  // The custom preset on a local port where nothing listens.
  void ConfigureAI() {
    ASSERT_TRUE(ai_->SetProvider({.Preset = "custom",
                                  .Protocol = std::string("openai"),
                                  .BaseURL = std::string("http://127.0.0.1:9/v1"),
                                  .Model = std::string("m1")}));
    ASSERT_TRUE(ai_->Enabled());
  }
  void WriteSettings(const std::string& json) {
    ASSERT_TRUE(util::WriteFile(dir_.path() / "gameai.json", json));
  }
  void Build(std::shared_ptr<Companions> comps = nullptr) {
    svc_ = Service::New(Options{.backend = backend_,
                                .ai = ai_,
                                .reg = reg_.get(),
                                .clock = &clock_,
                                .comps = std::move(comps),
                                .answer = [this](const Job& j) {
                                  answerGate.Pass();
                                  std::lock_guard lock(jobsMu_);
                                  jobs_.push_back(j);
                                }});
  }

  // The local date of the fake clock, as the counters write it.
  std::string Today() { return ai::dayKey(clock_.Now()); }

  static std::string ChatLine(const std::string& player, const std::string& text) {
    return "[10:00:00] [Server thread/INFO]: <" + player + "> " + text;
  }
  // One chat line, then waits until the room handled it.
  void Say(const std::string& player, const std::string& text) {
    svc_->OnLine("s", ChatLine(player, text));
    svc_->Drain();
  }
  // The console lines written since the last call.
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& s : backend_->Take()) out.push_back(s.log);
    return out;
  }
  std::vector<Job> Jobs() {
    std::lock_guard lock(jobsMu_);
    return jobs_;
  }
  Json StateFile() {
    auto text = util::ReadFile(dir_.path() / "gameai-state.json");
    return text ? Json::parse(*text) : Json();
  }
  std::vector<ops::Record> Limits() { return log_->Query("s", "gamechat", "gameai.limit", 100); }

  testsupport::ScopedTempDir dir_;
  util::FakeClock clock_{At("2025-03-07T10:00:00Z")};
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<ai::Service> ai_;
  std::shared_ptr<ops::Log> log_;
  std::unique_ptr<ops::Registry> reg_;
  std::shared_ptr<Service> svc_;
  Gate answerGate;
  std::mutex jobsMu_;
  std::vector<Job> jobs_;
};

}  // namespace th::chatai::testing
