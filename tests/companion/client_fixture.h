// A server folder with companion.properties, the fake mod following it, and link clients
// with millisecond timings whose callbacks and log lines are recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/props.h"
#include "companion/client.h"
#include "companion/config.h"
#include "companion/frames.h"
#include "support/eventually.h"
#include "support/fake_companion.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"

namespace th::companion::testing {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Token that SetUp writes into the config file; greeting tests compare the HELLO payload built
// from it.
inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// Quick enough for tests; each test changes what it looks at. A request and the read
// idle limit wait long enough for a busy machine: a test of either sets its own.
inline Timings FastTimings() {
  // Pings go out every 50ms, so heartbeat tests see several within one Eventually. All three retry
  // delays are 20ms, so the delay the client picks only shows once a test sets them apart.
  return {.ping = 50ms,
          .readIdle = 10000ms,
          .quickDelay = 20ms,
          .quickWindow = 10000ms,
          .slowDelay = 20ms,
          .busyDelay = 20ms,
          .requestWait = 20000ms};
}

// What a client reported through its callbacks and log.
struct Recorder {
  // Guards every vector below. Callbacks append on client threads while the test reads, so reads
  // go through Copy or Count, and tests that clear logs hold mu themselves.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<Welcome> welcomes;
  std::vector<Event> events;
  std::vector<StatusReport> statuses;
  std::vector<std::string> downs;

  // Returns a snapshot taken under the lock, so a test can index the result while callbacks keep
  // appending to the original.
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& v) {
    std::lock_guard lock(mu);
    return v;
  }
  // Counts entries that contain part as a substring, not exact matches. For example, logs {"x；0s
  // 后重连", "x；0s 后重连", "y"} with part "x" gives 2.
  size_t Count(const std::vector<std::string>& v, std::string_view part) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& s : v) n += s.find(part) != std::string::npos;
    return n;
  }
};

// Each test gets a fresh temp server folder, a fake companion that looks at the config every 20ms,
// and one shared Recorder. Every client made through Start is halted and awaited in TearDown.
class ClientTest : public ::testing::Test {
 protected:
  // The config is written before the fake is built, and the assert waits until the fake reports
  // that port. Clients therefore never start before the fake has taken the port up.
  void SetUp() override {
    port_ = testsupport::FreePort();
    WriteConfig("enabled=true\nport=" + std::to_string(port_) + "\ntoken=" + kToken + "\n");
    fake_ = std::make_unique<testsupport::FakeCompanion>(
        dir_.path(), testsupport::FakeCompanion::Options{.poll = 20ms});
    ASSERT_TRUE(Eventually([&] { return fake_->Port() == port_; }));
  }
  // Clients are halted and awaited before fake_ is reset, so no client thread is still using the
  // link when the fake goes away.
  void TearDown() override {
    for (auto& c : clients_) {
      c->halt("测试结束");
      EXPECT_TRUE(c->WaitDone(20s));
    }
    clients_.clear();
    fake_.reset();
  }

  // The write goes through WriteFileAtomic because both the client and the fake read this file
  // while tests rewrite it.
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(bridge::WriteFileAtomic(ConfigPath(dir_.path()), text));
  }

  // Each callback captures its own copy of the Recorder's shared_ptr. A callback that fires late
  // still writes to a live Recorder, and all writes take its lock.
  Options Opts(Timings t = FastTimings()) {
    Options o{.Dir = dir_.str(), .Name = "Tarnhold 3.1.1"};
    o.timings = t;
    auto rec = rec_;
    o.OnWelcome = [rec](const Welcome& w) {
      std::lock_guard lock(rec->mu);
      rec->welcomes.push_back(w);
    };
    o.OnEvent = [rec](const Event& e) {
      std::lock_guard lock(rec->mu);
      rec->events.push_back(e);
    };
    o.OnStatus = [rec](const StatusReport& s) {
      std::lock_guard lock(rec->mu);
      rec->statuses.push_back(s);
    };
    o.OnDown = [rec](const Error& e) {
      std::lock_guard lock(rec->mu);
      rec->downs.push_back(e.message());
    };
    o.Logf = [rec](const std::string& line) {
      std::lock_guard lock(rec->mu);
      rec->logs.push_back(line);
    };
    return o;
  }

  // A failed start is a non-fatal test failure and returns nullptr. Started clients are kept in
  // clients_ so TearDown halts them.
  std::shared_ptr<Client> Start(Options o) {
    auto started = Client::Start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    clients_.push_back(*started);
    return clients_.back();
  }
  // Waits for Phase::kLive. If the wait fails, the EXPECT fails but the client is still returned,
  // so later steps run against whatever state it reached.
  std::shared_ptr<Client> StartLive(Options o) {
    auto c = Start(std::move(o));
    EXPECT_TRUE(c && Eventually([&] { return c->State().phase == Phase::kLive; }));
    return c;
  }

  testsupport::ScopedTempDir dir_;
  int port_ = 0;
  std::unique_ptr<testsupport::FakeCompanion> fake_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::vector<std::shared_ptr<Client>> clients_;
};

}  // namespace th::companion::testing
