/*
 * Tests CreateZip, which yields a libzip archive aimed at a target path. Entries are added from
 * buffers the caller keeps alive, and zip_close writes the archive. The tests check that the
 * target is written over and keeps its permissions, that entries on either side of a 128 KiB write
 * read back whole, that a write failing midway or a missing folder leaves the old target and no
 * temporary, and that closing with no entries removes the target.
 */
#include "zip/target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "inst/backup_fixture.h"
#include "inst/temp_dir.h"

namespace th::zip {
namespace {

using inst::testing::FileSizeLimit;
using inst::testing::RandomBytes;
using inst::testing::ReadZip;
using inst::testing::TempDir;
namespace fs = std::filesystem;

// The names in `dir`.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  // directory_iterator's order is unspecified, but every check compares against one name or none,
  // so order cannot matter.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Adds an entry whose bytes `data` holds until the archive is closed.
void Add(zip_t* z, const char* name, const std::string& data) {
  // A freep of 0 means libzip never frees data; the string must outlive zip_close, which is when
  // the bytes are read.
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  ASSERT_NE(src, nullptr);
  ASSERT_GE(zip_file_add(z, name, src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
}

TEST(CreateZip, WritesOverTheTargetWithItsPermissionsAndLeavesNothingBesideIt) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  auto z = CreateZip(target);
  ASSERT_TRUE(z.ok()) << z.error().message();
  const std::string big = RandomBytes(600000, 7);  // more than one write's worth
  const std::string small = "level";
  Add(z->get(), "world/region/r.0.0.mca", big);
  Add(z->get(), "world/level.dat", small);
  // release hands the handle to zip_close, which frees it on success, so the owner must not free
  // it again.
  ASSERT_EQ(zip_close(z->release()), 0);

  auto entries = ReadZip(target);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "world/region/r.0.0.mca");
  EXPECT_EQ(entries[0].data, big);
  EXPECT_EQ(entries[1].name, "world/level.dat");
  EXPECT_EQ(entries[1].data, small);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.zip"});
}

// libzip goes back to each entry's header after its data: the header may still be in the
// bytes the target holds back, or already in the file, and the data may end on either side
// of a write's worth.
TEST(CreateZip, EntriesOfEverySizeAroundAWritesWorthReadBack) {
  TempDir dir;
  const fs::path target = dir.path() / "b.zip";
  auto z = CreateZip(target);
  ASSERT_TRUE(z.ok()) << z.error().message();
  // The sizes sit around a write's worth: 60 bytes under, exactly at, and 7 bytes over 128 KiB.
  const size_t kWrite = 128 << 10;
  const size_t sizes[] = {0, 1, 100, 4000, kWrite - 60, kWrite, kWrite + 7, 300000};
  std::vector<std::pair<std::string, std::string>> want;
  for (uint32_t round = 0; round < 4; ++round) {
    for (size_t n : sizes) {
      // Repeated bytes shrink to a few, random ones do not.
      std::string data = round % 2 == 0 ? RandomBytes(n, round * 31 + static_cast<uint32_t>(n))
                                        : std::string(n, static_cast<char>('a' + round));
      want.emplace_back("world/" + std::to_string(round) + "/" + std::to_string(n), data);
    }
  }
  for (const auto& [name, data] : want) Add(z->get(), name.c_str(), data);
  ASSERT_EQ(zip_close(z->release()), 0);

  auto entries = ReadZip(target);
  ASSERT_EQ(entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].first);
    EXPECT_TRUE(entries[i].data == want[i].second) << want[i].first;
  }
}

TEST(CreateZip, AWriteFailingMidwayLeavesTheTargetAsItWasAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old content");
  auto z = CreateZip(target);
  ASSERT_TRUE(z.ok()) << z.error().message();
  const std::string big = RandomBytes(1 << 20, 8);
  Add(z->get(), "big.dat", big);
  ASSERT_EQ(zip_set_file_compression(z->get(), 0, ZIP_CM_STORE, 0), 0);
  {
    FileSizeLimit limit(256 << 10);
    // get rather than release: a failed zip_close leaves the handle open, so its error can be read
    // below.
    EXPECT_NE(zip_close(z->get()), 0);
  }
  EXPECT_EQ(zip_error_code_zip(zip_get_error(z->get())), ZIP_ER_WRITE);
  EXPECT_EQ(zip_error_code_system(zip_get_error(z->get())), EFBIG);
  // reset lets the owner dispose of the handle the failed close left open, after which the target
  // is checked.
  z->reset();
  EXPECT_EQ(dir.Read("a.zip"), "old content");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"a.zip"});
}

TEST(CreateZip, WithoutAFolderToWriteInTheCloseFailsOnTheTemporary) {
  TempDir dir;
  // CreateZip succeeds even with the folder missing; the failure shows only at zip_close, when
  // libzip cannot open its temporary.
  auto z = CreateZip(dir / "missing/a.zip");
  ASSERT_TRUE(z.ok()) << z.error().message();
  const std::string data = "x";
  Add(z->get(), "x", data);
  EXPECT_NE(zip_close(z->get()), 0);
  EXPECT_EQ(zip_error_code_zip(zip_get_error(z->get())), ZIP_ER_TMPOPEN);
  EXPECT_EQ(zip_error_code_system(zip_get_error(z->get())), ENOENT);
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(CreateZip, ClosedWithoutEntriesTheTargetIsRemoved) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old content");
  auto z = CreateZip(target);
  ASSERT_TRUE(z.ok()) << z.error().message();
  // libzip removes an archive that is closed with no entries, so the old content is deleted rather
  // than kept.
  EXPECT_EQ(zip_close(z->release()), 0);
  EXPECT_TRUE(Names(dir.path()).empty());
}

}  // namespace
}  // namespace th::zip
