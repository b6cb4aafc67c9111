// What a restore makes of entry names: their bytes, their separators by the host that
// wrote them, and two entries that name one path.
#include "inst/unzip_plan.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "inst/backup.h"
#include "inst/backup_fixture.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::MakeZip;
using testing::RandomBytes;
using testing::TempDir;
namespace fs = std::filesystem;
using NameMap = std::map<std::string, std::string>;

TEST(UnzipTo, BackslashSeparatesFoldersOnlyInEntriesMadeOnDosOrWindows) {
  struct Case {
    std::string name;
    zip_uint8_t host;
    std::vector<std::pair<std::string, std::string>> entries;
    NameMap want;
  } cases[] = {
      {.name = "a file beside a name that continues it, made on Unix",
       .host = ZIP_OPSYS_UNIX,
       .entries = {{"world/x", "file"}, {"world/x\\y", "beside"}},
       .want = {{"world/x", "file"}, {"world/x\\y", "beside"}}},
      {.name = "a folder and a name with a backslash, made on Unix",
       .host = ZIP_OPSYS_UNIX,
       .entries = {{"world/p/q", "in the folder"}, {"world/p\\q", "one name"}},
       .want = {{"world/p/q", "in the folder"}, {"world/p\\q", "one name"}}},
      {.name = "made on MS-DOS",
       .host = ZIP_OPSYS_DOS,
       .entries = {{"world\\region\\r.0.0.mca", "mca"}, {"world\\level.dat", "lvl"}},
       .want = {{"world/region/r.0.0.mca", "mca"}, {"world/level.dat", "lvl"}}},
      {.name = "made on Windows NTFS",
       .host = ZIP_OPSYS_WINDOWS_NTFS,
       .entries = {{"world\\region\\r.0.0.mca", "mca"}, {"world/DIM1\\a.dat", "a"}},
       .want = {{"world/region/r.0.0.mca", "mca"}, {"world/DIM1/a.dat", "a"}}},
      {.name = "made by Info-ZIP on Windows NTFS (host 11)",
       .host = 11,
       .entries = {{"world\\region\\r.0.0.mca", "mca"}, {"world\\level.dat", "lvl"}},
       .want = {{"world/region/r.0.0.mca", "mca"}, {"world/level.dat", "lvl"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeZip(dir / "b.zip", c.entries, c.host);
    auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->written, static_cast<int>(c.want.size()));
    EXPECT_EQ(testing::Tree(dir / "dest"), c.want);
  }
}

// Names from archives made on Chinese systems are GBK bytes, not UTF-8.
TEST_F(BackupTest, RestoreKeepsTheBytesOfNamesThatAreNotUtf8) {
  World();
  const std::string bad = "world/bad\xff\xfename.dat";
  MakeZip(Backups() / "20240101-000000.zip", {{"world/level.dat", "old"}, {bad, "raw name"}});
  auto r = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(
      testing::Tree(Dir() / "world"),
      (NameMap{{"level.dat", "old"}, {bad.substr(std::string("world/").size()), "raw name"}}));
}

// Rewrites every occurrence of `from` in the file with `to`, of the same length.
void PatchName(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string b = util::ReadFile(path).value();
  int patched = 0;
  for (size_t at = b.find(from); at != std::string::npos; at = b.find(from, at + 1)) {
    b.replace(at, from.size(), to);
    ++patched;
  }
  ASSERT_EQ(patched, 2);  // the local header and the central directory
  ASSERT_TRUE(util::WriteFile(path, b).ok());
}

// A foreign zip may hold one path twice: the extraction threads must never share the
// file, and the last entry is the one restored, every time.
TEST(UnzipTo, RestoresAPathNamedTwiceAsItsLastEntry) {
  const std::string first = RandomBytes(3 << 20, 1), last = RandomBytes(3 << 20, 2);
  struct Case {
    std::string name;
    std::string twice;  // the name of the last entry
  } cases[] = {
      {.name = "the same name", .twice = "world/region/r.0.0.mca"},
      {.name = "the same path once cleaned", .twice = "world/./region//r.0.0.mca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string stand_in = "world/region/r.0.0.mcX";
    MakeZip(dir / "b.zip", {{"world/region/r.0.0.mca", first},
                            {"world/level.dat", "lvl"},
                            {c.twice == "world/region/r.0.0.mca" ? stand_in : c.twice, last}});
    if (c.twice == "world/region/r.0.0.mca") PatchName(dir / "b.zip", stand_in, c.twice);
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(run);
      fs::remove_all(dir / "dest");
      auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->written, 2);
      const NameMap got = testing::Tree(dir / "dest");
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(got.at("world/region/r.0.0.mca") == last);
    }
  }
}

}  // namespace
}  // namespace th::inst
