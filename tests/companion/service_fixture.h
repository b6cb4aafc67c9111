// The companion service with fake instances, its own event bus and the fake mod.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "companion/service.h"
#include "events/bus.h"
#include "events/event.h"

namespace th::companion::testing {

namespace fs = std::filesystem;

// Keeps servers in a map behind one mutex and records, per name, every lookup and every console
// line, so tests can see what the service asked for and printed.
class FakeInstances : public Instances {
 public:
  // The lookup is counted before the search, so lookups of unknown names count too; these counts
  // are what Asked reports.
  Result<InstInfo> Info(const std::string& name) override {
    std::lock_guard lock(mu_);
    ++asked_[name];
    auto it = infos_.find(name);
    if (it == infos_.end()) return Errorf("服务器「{}」不存在", name);
    return it->second;
  }
  void Log(const std::string& name, const std::string& text) override {
    std::lock_guard lock(mu_);
    lines_[name].push_back(text);
  }
  std::vector<std::string> Names() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The names come out in map order, sorted by name.
    for (const auto& [n, i] : infos_) out.push_back(n);
    return out;
  }

  void Add(const std::string& name, const fs::path& dir) {
    std::lock_guard lock(mu_);
    // Add replaces any earlier entry, which also clears its facts. The PID is this test process,
    // which also holds the fake mod's socket, so the port-ownership check passes unless a test
    // sets another PID.
    infos_[name] = {.Name = name, .Dir = dir.string(), .Status = "stopped", .PID = ::getpid()};
  }
  // operator[] makes Set create a default entry for an unknown name instead of failing.
  void Set(const std::string& name, const std::string& status, int pid = ::getpid()) {
    std::lock_guard lock(mu_);
    infos_[name].Status = status;
    infos_[name].PID = pid;
  }
  void SetFacts(const std::string& name, const std::string& core, const std::string& mc,
                const std::string& build) {
    std::lock_guard lock(mu_);
    infos_[name].Core = core;
    infos_[name].MC = mc;
    infos_[name].Build = build;
  }
  // After Remove, Info fails for the name, but its lines and lookup count stay.
  void Remove(const std::string& name) {
    std::lock_guard lock(mu_);
    infos_.erase(name);
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::lock_guard lock(mu_);
    // operator[] inserts an empty list for a name that never logged, and the copy is returned.
    return lines_[name];
  }
  // How often the server was looked up (a link waiting for it to run keeps asking).
  int Asked(const std::string& name) {
    std::lock_guard lock(mu_);
    return asked_[name];
  }

 private:
  std::mutex mu_;
  std::map<std::string, InstInfo> infos_;
  std::map<std::string, std::vector<std::string>> lines_;
  std::map<std::string, int> asked_;
};

// Builds a Service over the fake instances, this fixture's bus and ClientTest's fake mod and
// folder, with one server "neo" whose folder is dir_.
class ServiceTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    insts_->Add("neo", dir_.path());
    Deps d{.instances = insts_, .ClientName = "Tarnhold 3.1.1"};
    d.Subscribe = [this](EventHandler h) { bus_.Subscribe(std::move(h)); };
    // Runs for each client the service makes: it forces fast timings and records the Settle time
    // that client got.
    d.clientOpts = [this](Options& o) {
      o.timings = FastTimings();
      std::lock_guard lock(mu_);
      settles_.push_back(o.Settle);
    };
    d.tick = 20ms;
    d.OnFinish = [this](const Finished& f) {
      std::lock_guard lock(mu_);
      finished_.push_back(f);
    };
    // Configure runs after the defaults and before New, so a derived fixture can replace or add
    // dependencies.
    Configure(d);
    svc_ = New(std::move(d));
  }
  // Further dependencies of a fixture built on this one.
  virtual void Configure(Deps&) {}
  // The service shuts down before ClientTest::TearDown, so its links still send their end message
  // while the fake mod is up.
  void TearDown() override {
    if (svc_) svc_->Shutdown("测试结束");
    svc_.reset();
    ClientTest::TearDown();
  }

  void Publish(const std::string& type, const std::string& name) {
    bus_.Publish(type, Json{{"instance", name}});
  }
  // The server starts (status "starting"), then runs.
  void Run(const std::string& name = "neo") {
    // The order matters: the start hook runs while the server is stopped, and the status is
    // "starting" when the start event arrives, so the new link first waits and then finds the
    // server running.
    svc_->BeforeStart(name);
    insts_->Set(name, "starting");
    Publish(events::kInstanceStart, name);
    insts_->Set(name, "running");
  }
  bool Live(const std::string& name = "neo") {
    return Eventually([&] {
      auto s = svc_->LinkState(name);
      // Both must hold: the link's phase is live and the service also returns a live snapshot.
      return s && s->phase == Phase::kLive && svc_->Live(name).has_value();
    });
  }
  std::vector<std::string> EventTexts(const std::string& name = "neo") {
    std::vector<std::string> out;
    // Each event becomes "level event text", the same form as kConnected.
    for (const auto& e : svc_->Events(name)) out.push_back(e.level + " " + e.event + " " + e.text);
    return out;
  }

  events::Bus bus_;
  std::shared_ptr<FakeInstances> insts_ = std::make_shared<FakeInstances>();
  std::shared_ptr<Service> svc_;
  // Guards settles_ and finished_, which service threads append to.
  std::mutex mu_;
  std::vector<SteadyTime> settles_;
  std::vector<Finished> finished_;  // what OnFinish got
};

}  // namespace th::companion::testing
