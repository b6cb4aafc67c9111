// A manager with short timing constants over fake-server folders, and the automatic
// actions it reported: the fixture of the scheduler and crash-restart tests.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/fake_run.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "util/clock.h"

namespace th::inst::testing {

using namespace std::chrono_literals;

using testsupport::Eventually;

// A local time of day on a fixed date (2026-03-10).
inline util::SysTime LocalAt(int hour, int minute, int second, int day = 10) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The automatic actions handed to a manager's automation hook. Shared with the hook,
// which may run on the manager's threads until the manager is gone.
class AutoLog {
 public:
  AutoHook Hook() {
    return [state = state_](const AutoAction& a) {
      std::lock_guard lock(state->mu);
      state->seen.push_back(a);
    };
  }
  std::vector<AutoAction> Seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  size_t Count() const { return Seen().size(); }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 20s) const {
    return Eventually([&] { return Count() >= n; }, limit);
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<AutoAction> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class RunTest : public ::testing::Test {
 protected:
  // The manager with the short constants plus `o`'s scheduler and crash constants.
  void Make(ManagerOptions o = {}) {
    o.clock = &clock_;
    o.bus = &bus_;
    o.port_wait_tries = 2;
    o.port_wait_step = 10ms;
    o.stop_limit = 3s;
    o.stop_watch_step = 20ms;
    o.state_poll = 20ms;
    m_ = std::make_unique<Manager>(std::move(o));
    m_->SetAutoHook(log_.Hook());
  }

  // A fake-server folder `name` on a free port (or `port`), added to the manager.
  std::shared_ptr<Instance> Server(std::string name = "s", std::string_view modes = "",
                                   int port = 0) {
    namespace fs = std::filesystem;
    fs::path dir = dir_ / name;
    fs::create_directories(dir);
    fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
    dir_.Write(name + "/server.properties",
               "server-port=" + std::to_string(port ? port : testsupport::FreePort()) + "\n");
    dir_.Write(name + "/fakeserver.properties", modes);
    auto in = std::make_shared<Instance>(FakeServerSettings(name), dir.string());
    EXPECT_TRUE(m_->Add(in).ok());
    return in;
  }

  static bool Reaches(const Instance& in, std::string_view state) {
    return Eventually([&] { return in.Status() == state; });
  }
  static bool WaitLines(const Instance& in, std::string_view line, int n) {
    return Eventually([&] { return CountLines(in, line) >= n; });
  }
  // Ends the server's process from outside, as a crash would.
  static void Crash(const Instance& in) {
    int pid = in.PID();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
  }
  static int64_t RunGen(const Instance& in) {
    std::lock_guard lock(in.procMu);
    return in.runGen;
  }

  TempDir dir_;
  util::FakeClock clock_{LocalAt(11, 59, 30)};
  events::Bus bus_;
  AutoLog log_;
  std::unique_ptr<Manager> m_;  // last: goes first, with its threads
};

}  // namespace th::inst::testing
