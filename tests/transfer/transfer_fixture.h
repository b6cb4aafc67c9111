// A data root with an instance manager whose creation flow reaches local fakes: tests
// create a real server with it, export it and import the pack again.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/paths.h"
#include "events/bus.h"
#include "inst/create_fixture.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/text.h"

namespace th::transfer::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Fixture that sets up an app data root in a temporary folder and a Manager whose creation flow
// uses the local fakes.
class TransferTest : public ::testing::Test {
 protected:
  // app::InitAt must succeed first, and sources_ must exist before MakeManager, which is given a
  // raw pointer to them.
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    inst::testing::SetSource("official");
    sources_ = fakes_.MakeSources();
    m_ = MakeManager(sources_.get());
  }

  // Builds a manager on the fixture's fake clock and bus with short poll and wait steps, so tests
  // see stops and state changes quickly; its creation options use the given sources and the shared
  // majors_ list.
  std::unique_ptr<inst::Manager> MakeManager(mcsrc::Sources* sources) {
    inst::ManagerOptions o{.opener = "true",
                           .clock = &clock_,
                           .port_wait_step = 10ms,
                           .bus = &bus_,
                           .stop_limit = 3s,
                           .stop_watch_step = 20ms,
                           .state_poll = 20ms};
    o.create = inst::testing::FakeCreateOptions(sources, majors_);
    return std::make_unique<inst::Manager>(std::move(o));
  }

  // Waits until the task has ended and returns its last snapshot.
  tasks::Snapshot Wait(inst::Manager& m, const std::string& id) {
    // A missing task fails the test and yields an empty snapshot; otherwise the task is polled for
    // up to 60 seconds, and its snapshot is returned even if it never ended, after a failure is
    // recorded.
    auto task = m.Tasks().Get(id);
    EXPECT_TRUE(task != nullptr);
    if (!task) return {};
    EXPECT_TRUE(testsupport::Eventually([&] { return task->Snapshot().ended; }, 60s));
    return task->Snapshot();
  }

  // A vanilla 1.20.4 server made by the creation flow.
  std::shared_ptr<inst::Instance> MakeServer(const std::string& name) {
    // A free port keeps each created server off ports already in use.
    inst::CreateReq req{.Name = name,
                        .Core = "vanilla",
                        .MC = "1.20.4",
                        .Port = testsupport::FreePort(),
                        .EULA = true};
    auto id = m_->CreateAsync(req);
    EXPECT_TRUE(id.ok()) << id.error().message();
    if (!id) return nullptr;
    auto snap = Wait(*m_, *id);
    // A failed creation prints the task's log, one entry per line.
    EXPECT_EQ(snap.error, "") << util::Join(snap.log, "\n");
    auto in = m_->Get(name);
    // Returns nullptr when the manager has no instance under that name.
    return in ? *in : nullptr;
  }

  // True only when some log line equals line exactly; LoggedPrefix matches on the start of a line
  // instead.
  static bool Logged(const tasks::Snapshot& s, std::string_view line) {
    return std::find(s.log.begin(), s.log.end(), line) != s.log.end();
  }
  static bool LoggedPrefix(const tasks::Snapshot& s, std::string_view prefix) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  // The names `unzip -l` lists for a zip, in archive order.
  static std::vector<std::string> UnzipList(const std::string& zip) {
    std::vector<std::string> names;
    // -Z1 makes unzip print only the entry names, one per line.
    std::string cmd = "unzip -Z1 '" + zip + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) return names;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
      // fgets keeps the line ending, so both LF and CR are stripped.
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      names.push_back(s);
    }
    // pclose gives unzip's exit status: anything but 0 fails the test, yet the names read so far
    // are still returned.
    EXPECT_EQ(::pclose(p), 0);
    return names;
  }

  inst::testing::TempDir root_;
  inst::testing::CreateFakes fakes_;
  // The fake clock starts at a fixed instant, so tests that read it get the same value on every
  // run.
  util::FakeClock clock_{util::SysTime(std::chrono::seconds(1765700000))};
  std::unique_ptr<mcsrc::Sources> sources_;
  // Shared with the fake creation options, which receive this pointer.
  std::shared_ptr<std::vector<int>> majors_ = std::make_shared<std::vector<int>>();
  events::Bus bus_;
  std::unique_ptr<inst::Manager> m_;  // last: its threads end first
};

}  // namespace th::transfer::testing
