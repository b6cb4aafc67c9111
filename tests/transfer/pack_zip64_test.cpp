// Handover packs at the 4 GiB limits of the zip format: a region file (stored, as packs
// store them) of 0xFFFFFFFE, 0xFFFFFFFF and 0x100000000 bytes, and local headers at those
// offsets, read whole by unzip, Python's zipfile, bsdtar, the manifest reader and the
// import's unpacker. The files are zeros, holes on disk; each row is a test of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/zip_readers.h"
#include "transfer/manifest.h"
#include "transfer/pack_builder.h"
#include "transfer/pack_zip.h"
#include "zip/central.h"

namespace th::transfer {
namespace {

using testsupport::BigFolder;
using testsupport::kZipLimit;
namespace fs = std::filesystem;

enum class At { kSize, kOffset };
struct Row {
  const char* name;
  At at;
  uint64_t value;
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    {"RegionFileOfFFFFFFFEBytes", At::kSize, kZipLimit - 1},
    {"RegionFileOfFFFFFFFFBytes", At::kSize, kZipLimit},
    {"RegionFileOf100000000Bytes", At::kSize, kZipLimit + 1},
    {"LocalHeaderAtFFFFFFFE", At::kOffset, kZipLimit - 1},
    {"LocalHeaderAtFFFFFFFF", At::kOffset, kZipLimit},
    {"LocalHeaderAt100000000", At::kOffset, kZipLimit + 1},
};

class PackZip64 : public ::testing::TestWithParam<Row> {};

// A file of `size` zeros, a hole on disk.
fs::path Zeros(const fs::path& path, uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).close();
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

TEST_P(PackZip64, ReadsWithEveryReaderAndImports) {
  const Row& row = GetParam();
  BigFolder big;
  const std::string region = "world/region/r.0.0.mca";
  // The pack's entry name and a local header with a Zip64 field of 28 bytes.
  const uint64_t first_header = 30 + ("instance/" + region).size() + 28;
  const uint64_t size = row.at == At::kSize ? row.value : row.value - first_header;
  const fs::path server = big.path() / "server";
  std::ofstream(Zeros(server / "world/level.dat", 0), std::ios::binary) << "level-1";
  const std::vector<packFile> files = {
      {.rel = region, .disk = Zeros(server / region, size).string(), .size = int64_t(size)},
      {.rel = "world/level.dat", .disk = (server / "world/level.dat").string(), .size = 7},
  };
  Manifest m = testing::GoodManifest();
  m.Counts = {.Files = 2, .Bytes = static_cast<int64_t>(size) + 7};
  const fs::path pack = big.path() / "a.thpack";
  Status written = writePack({}, pack.string(), files, m, {}, {});
  ASSERT_TRUE(written.ok()) << written.error().message();

  // The listing Python must see: the payload as written, the manifest as our reader finds it.
  std::vector<std::string> want = {
      testsupport::EntryLine("instance/" + region, size, size, 0),
      testsupport::EntryLine("instance/world/level.dat", 7, 0, first_header + size)};
  auto dir = zip::CentralDirectory::Open(pack.string());
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  int index = 0;
  ASSERT_TRUE(dir->ForEach([&](const zip::CentralEntry& e) {
                   if (index == 1) {
                     // level.dat is deflated: its compressed size is the writer's.
                     want[1] = testsupport::EntryLine(e.name, e.size, e.comp_size, e.local_at);
                     EXPECT_EQ(e.local_at, first_header + size);
                   }
                   if (index == 2) {
                     want.push_back(
                         testsupport::EntryLine(e.name, e.size, e.comp_size, e.local_at));
                   }
                   ++index;
                   return Ok();
                 })
                  .ok());
  ASSERT_EQ(index, 3);
  if (row.at == At::kOffset) ASSERT_EQ(first_header + size, row.value);
  testsupport::OutsideReaders readers(pack, want);

  auto manifest = ReadManifest(pack.string());
  EXPECT_TRUE(manifest.ok()) << manifest.error().message();
  const fs::path dest = big.path() / "imported";
  auto unpacked = extractPrefix({}, pack.string(), dest.string(), {}, {}, false, 0, 0, {});
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().message();
  EXPECT_EQ(unpacked->written, static_cast<int64_t>(size) + 7);
  std::error_code ec;
  EXPECT_EQ(fs::file_size(dest / region, ec), size);
  readers.ExpectAllRead();
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, PackZip64, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace th::transfer
