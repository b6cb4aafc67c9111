// A data root with an instance manager whose creation flow reaches local fakes, for the
// import tests: uploads go to "cache/import" as the upload route puts them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/paths.h"
#include "events/bus.h"
#include "inst/create_fixture.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "modpack/modpack_fixture.h"
#include "support/eventually.h"
#include "tasks/manager.h"
#include "tasks/task.h"

namespace th::modpack::testing {

class ImportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    inst::testing::SetSource("official");
    sources_ = fakes_.MakeSources();
    m_ = std::make_unique<inst::Manager>(
        inst::testing::FakeManagerOptions(&bus_, sources_.get(), majors_));
  }

  // Writes `items` as the upload `name` and parses it.
  Pack Upload(const std::vector<ZipItem>& items, const Policy& policy,
              const std::string& name = "upload.zip") {
    upload_ = fs::path(root_.path()) / "cache" / "import" / name;
    fs::create_directories(upload_.parent_path());
    testsupport::WriteZip(upload_, items);
    auto p = Parse(upload_.string(), policy);
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : Pack{};
  }

  // Waits for the task to end; its last snapshot.
  tasks::Snapshot Wait(const Result<std::string>& id) {
    EXPECT_TRUE(id) << id.error().message();
    if (!id) return {};
    auto task = m_->Tasks().Get(*id);
    EXPECT_TRUE(
        testsupport::Eventually([&] { return task->Snapshot().ended; }, std::chrono::seconds(90)));
    return task->Snapshot();
  }

  static bool Logged(const tasks::Snapshot& s, std::string_view part) {
    return std::any_of(s.log.begin(), s.log.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }

  inst::testing::TempDir root_;
  inst::testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
  std::shared_ptr<std::vector<int>> majors_ = std::make_shared<std::vector<int>>();
  events::Bus bus_;
  fs::path upload_;
  std::unique_ptr<inst::Manager> m_;  // last: its threads end first
};

}  // namespace th::modpack::testing
