// The sweep of what a killed download or copy left in a server's mods folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "modcart/cart_fixture.h"
#include "modcart/modcart.h"
#include "util/files.h"

namespace th::modcart {
namespace {

namespace fs = std::filesystem;

// Lists the names of every entry in dir, sorted so that comparisons do not depend on directory
// order.
std::vector<std::string> leftIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using LeftoversTest = testing::CartTest;

TEST_F(LeftoversTest, ASweepTakesWhatAKilledInstallLeftAndNothingElse) {
  fs::create_directories(mods_);
  for (const char* name :
       {".a.jar.download", ".a.jar.download.part", ".B.JAR.download.part", ".My Mod.jar.copy",
        "a.jar", ".hidden", ".notes.txt.copy", "b.jar.copy", ".jar.copy", ".x.zip.download"}) {
    ASSERT_TRUE(util::WriteFile(mods_ / name, "x"));
  }
  fs::create_directory(mods_ / ".dir.jar.copy");
  fs::create_symlink(mods_ / "a.jar", mods_ / ".link.jar.copy");

  // Only four entries go: the regular files with a leading dot, a non-empty stem ending in .jar in
  // any case, and a .download, .download.part or .copy suffix. The directory, the symlink,
  // .jar.copy, the non-jar stems and b.jar.copy (which has no leading dot) all stay.
  EXPECT_EQ(svc_->SweepLeftovers(mods_.string()), 4);
  EXPECT_EQ(leftIn(mods_), (std::vector<std::string>{".dir.jar.copy", ".hidden", ".jar.copy",
                                                     ".link.jar.copy", ".notes.txt.copy",
                                                     ".x.zip.download", "a.jar", "b.jar.copy"}));
  // A folder that does not exist counts as nothing swept.
  EXPECT_EQ(svc_->SweepLeftovers((tmp_.path() / "missing").string()), 0);
}

TEST_F(LeftoversTest, ARunningDownloadKeepsItsTemporary) {
  graph_.AddProject("P1", "alpha", "Alpha");
  const testing::GVersion v = graph_.AddVersion({.id = "V1", .project = "P1"});
  const fs::path part = mods_ / ("." + v.fileName + ".download.part");
  bool seen = false;
  int swept = -1;
  // Runs on each progress report. It sweeps on every call until the partial file is first seen, so
  // swept holds the count from the call that saw it.
  auto sweepMidway = [&](int64_t, int64_t) {
    if (seen) return;
    seen = fs::exists(part);
    swept = svc_->SweepLeftovers(mods_.string());
  };
  auto got = svc_->Download({}, mods_.string(), sweepMidway,
                            File{.ProjectID = v.project,
                                 .VersionID = v.id,
                                 .FileName = v.fileName,
                                 .URL = graph_.fileURL(v),
                                 .SHA1 = v.sha1,
                                 .Size = v.size});
  ASSERT_TRUE(seen);
  // Zero means the live .download.part was left alone.
  EXPECT_EQ(swept, 0);
  ASSERT_TRUE(got) << got.error().message();
  // Once the download completes, only the final file name remains and no temporary is left.
  EXPECT_EQ(leftIn(mods_), std::vector<std::string>{v.fileName});
}

}  // namespace
}  // namespace th::modcart
