#include "zip/stream.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "inst/temp_dir.h"
#include "zip/central.h"

namespace th::zip {
namespace {

using inst::testing::TempDir;
namespace fs = std::filesystem;

uint32_t Crc(const std::string& s) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// More entries than the classic end record can count: the Zip64 end records carry the
// count, and libzip and the restore's reader both see every entry.
TEST(ZipStream, MoreEntriesThanTheClassicCountReadBackWhole) {
  TempDir dir;
  const fs::path target = dir / "many.zip";
  constexpr int kEntries = 66000;
  {
    ZipStream zip(target);
    ASSERT_TRUE(zip.Open().ok());
    for (int i = 0; i < kEntries; ++i) {
      const std::string data = std::to_string(i);
      ASSERT_TRUE(zip.Begin("world/f" + std::to_string(i), true, data.size()).ok());
      ASSERT_TRUE(zip.Write(data.data(), data.size()).ok());
      ASSERT_TRUE(zip.End(Crc(data), data.size()).ok());
    }
    ASSERT_TRUE(zip.Finish().ok());
  }
  int err = 0;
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

// Until Finish, and when it is never reached, the target is as it was and nothing lies
// beside it.
TEST(ZipStream, AnUnfinishedArchiveLeavesTheTargetAndNoTemporary) {
  TempDir dir;
  const fs::path target = dir.Write("a.zip", "old");
  {
    ZipStream zip(target);
    ASSERT_TRUE(zip.Open().ok());
    ASSERT_TRUE(zip.Begin("world/a", true, 1).ok());
    ASSERT_TRUE(zip.Write("a", 1).ok());
  }
  EXPECT_EQ(util::ReadFile(target).value(), "old");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1);
  ZipStream missing(dir / "no/such/folder/b.zip");
  EXPECT_FALSE(missing.Open().ok());
}

}  // namespace
}  // namespace th::zip
