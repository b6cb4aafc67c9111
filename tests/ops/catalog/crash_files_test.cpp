// The crash files of a server folder: which files count, their order and start marks,
// and where a caller's file name leads.
#include "ops/catalog/crash_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "ops/error.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CrashFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "srv";
    fs::create_directories(dir_ / "crash-reports");
  }
  // Writes a file (server-relative) with a modification time `age` before `base_`.
  void Put(const std::string& rel, std::chrono::seconds age, std::string_view bytes = "x") {
    ASSERT_TRUE(util::WriteFile(dir_ / rel, bytes));
    fs::last_write_time(dir_ / rel, base_ - age);
  }
  std::vector<std::string> Names(const std::vector<crashReport>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.name);
    return out;
  }

  testsupport::ScopedTempDir tmp_;
  fs::path dir_;
  fs::file_time_type base_ = fs::file_time_type::clock::now();
};

TEST_F(CrashFiles, ListsBothKindsNewestFirstWithTheStartMark) {
  Put("crash-reports/crash-2026-10-28_13.10.44-server.txt", 300s, "0123456789");
  Put("crash-reports/crash-2026-10-28_13.20.00-server.txt", 100s);
  Put("hs_err_pid1234.log", 200s);
  Put("crash-reports/notes.txt", 10s);
  Put("hs_err_pidX.log", 10s);
  Put("crash-reports/hs_err_pid1.log", 10s);  // JVM logs count in the server folder only
  fs::create_directories(dir_ / "crash-reports" / "crash-dir.txt");
  const auto start = std::chrono::file_clock::to_sys(base_ - 150s);
  auto list =
      crashFiles(dir_.string(), std::chrono::time_point_cast<util::SysTime::duration>(start));
  EXPECT_EQ(Names(list),
            (std::vector<std::string>{"crash-2026-10-28_13.20.00-server.txt", "hs_err_pid1234.log",
                                      "crash-2026-10-28_13.10.44-server.txt"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0].thisStart);
  EXPECT_FALSE(list[1].thisStart);
  EXPECT_EQ(list[1].kind, "jvm");
  auto j = crashReportJSON(list[2]);
  EXPECT_EQ(j["kind"], "crash");
  EXPECT_EQ(j["size"], 10);
  EXPECT_EQ(j["thisStart"], false);
  EXPECT_EQ(j["modified"], fileTime(base_ - 300s));
  EXPECT_EQ(j.dump().find("mtime"), std::string::npos);
  // Before the first start nothing is "this start".
  for (const auto& r : crashFiles(dir_.string(), util::SysTime{})) EXPECT_FALSE(r.thisStart);
}

TEST_F(CrashFiles, ModifiedTimeText) {
  std::string t = fileTime(base_);
  ASSERT_EQ(t.size(), 19u) << t;
  EXPECT_EQ(t[4], '-');
  EXPECT_EQ(t[10], ' ');
  EXPECT_EQ(t[13], ':');
}

TEST_F(CrashFiles, LinksOutOfTheFolderAndMissingFoldersAreLeftOut) {
  fs::path outside = tmp_.path() / "secret.txt";
  ASSERT_TRUE(util::WriteFile(outside, "secret"));
  fs::create_symlink(outside, dir_ / "crash-reports" / "crash-link-server.txt");
  fs::create_symlink(outside, dir_ / "hs_err_pid9.log");
  Put("crash-reports/inside.txt", 5s);
  fs::create_symlink(dir_ / "crash-reports" / "inside.txt",
                     dir_ / "crash-reports" / "crash-inner.txt");
  EXPECT_EQ(Names(crashFiles(dir_.string(), {})), std::vector<std::string>{"crash-inner.txt"});

  fs::remove_all(dir_ / "crash-reports");
  EXPECT_TRUE(crashFiles(dir_.string(), {}).empty());
  EXPECT_TRUE(crashFiles((tmp_.path() / "nowhere").string(), {}).empty());
}

TEST_F(CrashFiles, CrashPathTakesTheLastElementOfAKnownName) {
  const std::string d = dir_.string();
  struct Case {
    std::string name, path, kind;
  } cases[] = {
      {"crash-2026-10-28_13.10.44-server.txt",
       d + "/crash-reports/crash-2026-10-28_13.10.44-server.txt", "crash"},
      {"  other/dir/crash-a.txt ", d + "/crash-reports/crash-a.txt", "crash"},
      {"..\\..\\crash-b.txt", d + "/crash-reports/crash-b.txt", "crash"},
      {"hs_err_pid1234.log", d + "/hs_err_pid1234.log", "jvm"},
      {"crash-reports/hs_err_pid7.log", d + "/hs_err_pid7.log", "jvm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = crashPath(d, c.name);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->path, c.path);
    EXPECT_EQ(got->kind, c.kind);
  }
  for (std::string bad : {"../server.properties", "crash-.txt", "crash-a.log", "hs_err_pid.log", "",
                          "crash-a b.txt"}) {
    SCOPED_TRACE(bad);
    auto got = crashPath(d, bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(CodeOf(got.error()), 400);
    EXPECT_EQ(got.error().message(), "只能读 crash-reports 里的 crash-*.txt 和 hs_err_pid*.log");
  }
}

}  // namespace
}  // namespace th::ops::catalog
