/*
 * Tests WriteFileAtomic and LoadProps. WriteFileAtomic makes missing folders, writes a temporary
 * next to the target and renames it over the target, retrying a failed rename. Entries counts what
 * a folder holds after each case, to show that no temporary is left on success or failure.
 * SmallTmpfs gives a small file system for the read-only and full-disk cases; those tests are
 * skipped when it cannot be set up. LoadProps is checked for a missing file, an oversized file and
 * a leading BOM.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "bridge/props.h"
#include "support/scoped_temp_dir.h"
#include "support/small_tmpfs.h"
#include "util/files.h"

namespace th::bridge {
namespace {

namespace fs = std::filesystem;

// Counts the folder's direct entries, without going into subfolders.
int Entries(const fs::path& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(WriteFileAtomic, MakesTheFolderAndReplacesWhole) {
  testsupport::ScopedTempDir tmp;
  const fs::path path = tmp.path() / "config" / "tarnhold" / "x.properties";
  // Folders "config" and "tarnhold" do not exist yet and are made by the write.
  ASSERT_TRUE(WriteFileAtomic(path, "a=1\n"));
  EXPECT_EQ(*util::ReadFile(path), "a=1\n");
  // The mode argument is applied to the replacing file.
  ASSERT_TRUE(WriteFileAtomic(path, "a=2\n", 0600));
  EXPECT_EQ(*util::ReadFile(path), "a=2\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries(path.parent_path()), 1);  // no temporary file left
}

TEST(WriteFileAtomic, ARenameThatKeepsFailingGivesUpAfterSixTriesAndCleansUp) {
  testsupport::ScopedTempDir tmp;
  // A folder with something in it can never be replaced by a file.
  const fs::path path = tmp.path() / "x.properties";
  fs::create_directories(path / "inside");
  const auto start = std::chrono::steady_clock::now();
  Status s = WriteFileAtomic(path, "a=1\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("写入 x.properties 失败：")) << s.error().message();
  // Six tries with at least 50 ms between each pair give five waits, so at least 250 ms.
  EXPECT_GE(took, std::chrono::milliseconds(5 * 50));  // five waits between six tries
  EXPECT_EQ(Entries(tmp.path()), 1);                   // only the folder: the temporary went
}

TEST(WriteFileAtomic, AFolderThatCannotBeMadeIsReported) {
  testsupport::ScopedTempDir tmp;
  ASSERT_TRUE(util::WriteFile(tmp.path() / "file", "x"));
  // The parent "file" is a regular file, so the folder cannot be made, and the error starts with
  // the folder prefix.
  Status s = WriteFileAtomic(tmp.path() / "file" / "sub" / "x.properties", "a=1\n");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("创建文件夹 ")) << s.error().message();
}

TEST(WriteFileAtomic, AReadOnlyFolderKeepsItsOldFileAndGetsNoTemporary) {
  testsupport::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const fs::path path = disk.path() / "x.properties";
  ASSERT_TRUE(WriteFileAtomic(path, "a=1\n"));
  // Read-only for root too: the whole file system is remounted so.
  ASSERT_EQ(::mount(nullptr, disk.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  Status s = WriteFileAtomic(path, "a=2\n");
  EXPECT_FALSE(s);
  EXPECT_EQ(*util::ReadFile(path), "a=1\n");
  EXPECT_EQ(Entries(disk.path()), 1);
}

TEST(WriteFileAtomic, AFullDiskRemovesTheTemporaryAndKeepsTheOldFile) {
  testsupport::SmallTmpfs disk(64 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  const fs::path path = disk.path() / "x.properties";
  ASSERT_TRUE(WriteFileAtomic(path, "a=1\n"));
  // Fill takes the remaining space, and 256 KB could not fit a 64 KB disk anyway. Only the old
  // file and the filler remain.
  disk.Fill();
  Status s = WriteFileAtomic(path, std::string(256 * 1024, 'b'));
  EXPECT_FALSE(s);
  EXPECT_EQ(*util::ReadFile(path), "a=1\n");
  EXPECT_EQ(Entries(disk.path()), 2);  // the file and the filler
}

TEST(LoadProps, TellsAMissingFileApartAndRefusesHugeOnes) {
  testsupport::ScopedTempDir tmp;
  // A missing file is reported as ErrNotExist, so callers can tell it apart from other failures.
  auto missing = LoadProps(tmp.path() / "none.properties");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrNotExist));
  const fs::path big = tmp.path() / "big.properties";
  // One byte over kMaxPropsBytes is refused with some other error.
  ASSERT_TRUE(util::WriteFile(big, std::string(kMaxPropsBytes + 1, 'a')));
  auto huge = LoadProps(big);
  ASSERT_FALSE(huge);
  EXPECT_FALSE(huge.error().Is(util::ErrNotExist));
  // A leading UTF-8 BOM is recorded in bom and is not part of the first key.
  ASSERT_TRUE(util::WriteFile(big, "\xEF\xBB\xBFk=v\n"));
  auto ok = LoadProps(big);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->bom);
  EXPECT_EQ(ok->Get("k"), "v");
}

}  // namespace
}  // namespace th::bridge
