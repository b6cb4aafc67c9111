/*
 * Tests a streaming zip writer end to end: each test writes entries through Open, then Begin,
 * Write and End for each entry, then Finish, and reads the result back with libzip, the restore's
 * reader or the central directory. The tests check contents, entry counts, times, permissions and
 * holes on disk. Tests that fail midway or never reach Finish check that the old target is
 * untouched and that no temporary is left in the folder. Two helpers support them: one computes
 * each entry's CRC, and one writes a list of stored entries, keeping the first failure.
 */
#include "zip/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "inst/backup_fixture.h"
#include "inst/temp_dir.h"
#include "support/file_extents.h"
#include "util/files.h"
#include "zip/central.h"

namespace th::zip {
namespace {

using inst::testing::TempDir;
namespace fs = std::filesystem;

// zlib's crc32 seeded with 0 gives the CRC-32 that End records for each entry, taken over all of
// the string's bytes.
uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// More entries than the classic end record can count: the Zip64 end records carry the
// count, and libzip and the restore's reader both see every entry.
TEST(ZipStream, MoreEntriesThanTheClassicCountReadBackWhole) {
  TempDir dir;
  const fs::path target = dir / "many.zip";
  // 66000 is above 65535, the most the classic end record's 16-bit count can hold, so only the
  // Zip64 end records can carry it.
  constexpr int kEntries = 66000;
  {
    ZipStream zip(target);
    ASSERT_TRUE(zip.Open().ok());
    for (int i = 0; i < kEntries; ++i) {
      // Each entry holds its index in decimal, so the last entry, world/f65999, holds the five
      // bytes "65999".
      const std::string data = std::to_string(i);
      ASSERT_TRUE(zip.Begin("world/f" + std::to_string(i), true, data.size()).ok());
      ASSERT_TRUE(zip.Write(data.data(), data.size()).ok());
      ASSERT_TRUE(zip.End(Crc(data), data.size()).ok());
    }
    ASSERT_TRUE(zip.Finish().ok());
  }
  int err = 0;
  // ZIP_CHECKCONS has libzip check the archive's records for consistency on open, so a malformed
  // end record fails here rather than later.
  zip_t* z = zip_open(target.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  EXPECT_EQ(zip_get_num_entries(z, 0), kEntries);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(z, "world/f65999", 0, &st), 0);
  EXPECT_EQ(st.size, 5u);
  zip_file_t* f = zip_fopen(z, "world/f65999", 0);
  ASSERT_NE(f, nullptr);
  char buf[16] = {};
  EXPECT_EQ(zip_fread(f, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "65999");
  zip_fclose(f);
  zip_discard(z);

  auto central = CentralDirectory::Open(target.string());
  ASSERT_TRUE(central.ok()) << central.error().message();
  // seen both counts the entries and names the one expected next, so a lost, extra or reordered
  // entry fails the name check or the count.
  int seen = 0;
  ASSERT_TRUE(central
                  ->ForEach([&](const CentralEntry& e) {
                    EXPECT_EQ(e.name, "world/f" + std::to_string(seen));
                    ++seen;
                    return Ok();
                  })
                  .ok());
  EXPECT_EQ(seen, kEntries);
}

// Writes `entries` (name, data; stored) with the given time, and finishes.
Status WriteAll(const fs::path& target,
                const std::vector<std::pair<std::string, std::string>>& entries,
                DosTime time = {}) {
  ZipStream zip(target);
  Status st = zip.Open();
  // Each step runs only while st is ok, so the first failure is kept, later entries are skipped,
  // and Finish runs only when every entry went in.
  for (const auto& [name, data] : entries) {
    if (st) st = zip.Begin(name, /*stored=*/true, data.size(), time);
    if (st) st = zip.Write(data.data(), data.size());
    if (st) st = zip.End(Crc(data), data.size());
  }
  return st ? zip.Finish() : st;
}

TEST(ZipStream, WritesOverTheTargetWithItsPermissionsAndTheEntriesTimes) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old content");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  const std::string big = inst::testing::RandomBytes(600000, 7);  // more than a write's worth
  // tm_year counts from 1900 and tm_mon from 0. tm_isdst of -1 lets mktime decide whether daylight
  // time applies. The 30 seconds are even, so a DOS time's two-second steps hold them exactly and
  // the mtime read back can equal when.
  std::tm tm{.tm_sec = 30, .tm_min = 5, .tm_hour = 21, .tm_mday = 7, .tm_mon = 2, .tm_year = 125};
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  Status st = WriteAll(target, {{"world/region/r.0.0.mca", big}, {"world/level.dat", "level"}},
                       DosTimeOf(when));
  ASSERT_TRUE(st.ok()) << st.error().message();

  auto entries = inst::testing::ReadZip(target);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].data == big);
  EXPECT_EQ(entries[1].data, "level");
  int err = 0;
  zip_t* z = zip_open(target.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  zip_stat_t zs;
  ASSERT_EQ(zip_stat_index(z, 1, 0, &zs), 0);
  // Index 1 is world/level.dat; libzip turns its DOS time back into a time_t in local time.
  EXPECT_EQ(zs.mtime, std::chrono::system_clock::to_time_t(when));
  zip_discard(z);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  int files = 0;
  // Only a.zip in the folder means the writer's temporary was renamed over the target and nothing
  // else was left behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(ZipStream, AWriteFailingMidwayLeavesTheTargetAsItWasAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old content");
  Status st = Ok();
  {
    // The limit lasts only for this scope. The 1 MiB of random data cannot fit under 256 KiB, so a
    // write fails partway, and the limit is gone again before the target is read.
    inst::testing::FileSizeLimit limit(256 << 10);
    st = WriteAll(target, {{"big.dat", inst::testing::RandomBytes(1 << 20, 8)}});
  }
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("写入"), std::string::npos) << st.error().message();
  EXPECT_EQ(util::ReadFile(target).value(), "old content");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
}

// Short runs of zeros are written: zero pages among stored data, and zeros that end an
// entry, held back until the next header and settled before its sizes are written in.
TEST(ZipStream, ShortRunsOfZerosAreWrittenAndReadBackWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "a.zip";
  std::string pages;
  for (int p = 0; p < 600; ++p) {
    // Two pages in every five are 4 KiB of zeros, 240 of the 600 pages, runs too short to become
    // holes.
    pages += p % 5 < 2 ? std::string(4096, '\0') : inst::testing::RandomBytes(4096, p);
  }
  // Four bytes then 700 KiB of zeros end both world/b and world/c, so their zeros are held back
  // until the next header or the end of the archive.
  const std::string tail = "data" + std::string(700 << 10, '\0');
  Status st = WriteAll(target, {{"world/a", pages}, {"world/b", tail}, {"world/c", tail}});
  ASSERT_TRUE(st.ok()) << st.error().message();
  // No holes at all: every short run had to be written as real bytes.
  EXPECT_TRUE(testsupport::Holes(target).empty());
  auto entries = inst::testing::ReadZip(target);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].data == pages);
  EXPECT_TRUE(entries[1].data == tail);
  EXPECT_TRUE(entries[2].data == tail);
}

// Stored zeros take no room on disk (a sparse world file in a pack), and read back whole.
TEST(ZipStream, RunsOfZerosStayHolesAndReadBackWhole) {
  TempDir dir;
  const fs::path target = dir.path() / "a.zip";
  const std::string zeros(8 << 20, '\0');
  Status st = WriteAll(target, {{"world/a", "a"}, {"world/region/r.0.0.mca", zeros}});
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  // st_blocks counts 512-byte units, so an apparent size above 8 MiB with under 1 MiB allocated
  // shows the zeros stayed holes.
  EXPECT_GT(sb.st_size, 8 << 20);
  EXPECT_LT(sb.st_blocks * 512, 1 << 20);
  auto entries = inst::testing::ReadZip(target);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].data == zeros);
}

// Until Finish, and when it is never reached, the target is as it was and nothing lies
// beside it.
TEST(ZipStream, AnUnfinishedArchiveLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old");
  {
    // The stream goes out of scope without Finish, which is the path a failed or abandoned backup
    // takes.
    ZipStream zip(target);
    ASSERT_TRUE(zip.Open().ok());
    ASSERT_TRUE(zip.Begin("world/a", true, 1).ok());
    ASSERT_TRUE(zip.Write("a", 1).ok());
  }
  EXPECT_EQ(util::ReadFile(target).value(), "old");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
  // The folder does not exist, so Open fails before any entry is begun.
  ZipStream missing(dir / "no/such/folder/b.zip");
  EXPECT_FALSE(missing.Open().ok());
}

// The name of each entry's local header, as readers compare it with its central record.
TEST(CentralDirectory, LocalNameIsTheLocalHeaders) {
  TempDir dir;
  const fs::path target = dir.path() / "a.zip";
  ASSERT_TRUE(WriteAll(target, {{"world/a.dat", "A"}, {"world/level.dat", "L"}}).ok());
  auto bytes = util::ReadFile(target);
  ASSERT_TRUE(bytes.ok());
  std::string data = *bytes;
  // find returns the first occurrence, the local header, which comes before the central directory.
  // The replacement is the same 11 bytes long, so every offset stays valid.
  data.replace(data.find("world/a.dat"), 11, "world/b.dat");  // the first local header
  ASSERT_TRUE(util::WriteFile(target, data).ok());
  auto central = CentralDirectory::Open(target.string());
  ASSERT_TRUE(central.ok()) << central.error().message();
  std::vector<std::pair<std::string, std::string>> names;
  ASSERT_TRUE(central
                  ->ForEach([&](const CentralEntry& e) -> Status {
                    // LocalName reads the name from the entry's local header, so the first entry
                    // pairs its central name with the altered local one.
                    auto local = central->LocalName(e);
                    if (!local) return local.error();
                    names.emplace_back(e.name, *local);
                    return Ok();
                  })
                  .ok());
  EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                       {"world/a.dat", "world/b.dat"}, {"world/level.dat", "world/level.dat"}}));
}

}  // namespace
}  // namespace th::zip
