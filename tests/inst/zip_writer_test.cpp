/*
 * Tests ZipWriter, which stores entries whose bytes the caller has already compressed. Each entry
 * takes Begin with the name, the method and the expected size, then WriteFrom pulling bytes from a
 * source, then End with the CRC and true size, and the archive ends with Finish. Results are read
 * back with libzip in consistency-checking mode and, when installed, tested by Info-ZIP's unzip.
 * Lowered limits force the 64-bit zip records on small archives.
 */
#include "inst/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "inst/backup_fixture.h"

namespace th::inst {
namespace {

using testing::RandomBytes;
using testing::Tags;
using testing::TempDir;
namespace fs = std::filesystem;

// One entry as written and as read back. stored means no compression.
struct Item {
  std::string name;
  std::string data;
  bool stored = false;
};

// Negative window bits give a raw deflate stream without the zlib header, which is the form a zip
// entry holds.
std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound sizes the buffer so that a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes actually produced.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// The CRC of the uncompressed data, which End expects, seeded with 0.
uint32_t Crc(const std::string& data) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Hands `bytes` out in pieces of at most `piece` bytes, as the compressing pipe does.
auto Pieces(const std::string& bytes, size_t piece) {
  // Holds `bytes` by reference, so the string must outlive the writer's reads. Once everything is
  // handed out it returns 0.
  return [&bytes, piece, at = size_t{0}](char* room, size_t n) mutable -> Result<size_t> {
    // The smallest of the room offered, the piece cap and what is left.
    const size_t take = std::min({n, piece, bytes.size() - at});
    std::memcpy(room, bytes.data() + at, take);
    at += take;
    return take;
  };
}

// Begin gets the uncompressed size. The 7777-byte pieces match no power of two, so reads end in
// the middle of any internal buffer.
Status Write(const fs::path& path, const std::vector<Item>& items, ZipWriterLimits limits = {}) {
  auto writer = ZipWriter::Create(path, limits);
  if (!writer) return writer.error();
  for (const Item& item : items) {
    // The writer does no compressing itself, so deflated entries are packed here first.
    const std::string packed = item.stored ? item.data : RawDeflate(item.data);
    if (Status st = (*writer)->Begin(item.name, item.stored, item.data.size()); !st) return st;
    if (Status st = (*writer)->WriteFrom(Pieces(packed, 7777)); !st) return st;
    // End gets the uncompressed size and CRC, not those of the packed bytes.
    if (Status st = (*writer)->End(Crc(item.data), item.data.size()); !st) return st;
  }
  return (*writer)->Finish();
}

// Reads every entry back through libzip, which also checks each local header against
// its central record; an empty list when the archive does not open.
std::vector<Item> ReadBack(const fs::path& path) {
  int err = 0;
  // ZIP_CHECKCONS makes opening fail when the archive's records are inconsistent.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << "libzip error " << err;
  if (!z) return {};
  std::vector<Item> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, i, 0, &st), 0);
    // Sizing data from st.size uses the uncompressed length.
    Item item{.name = st.name,
              .data = std::string(st.size, '\0'),
              .stored = st.comp_method == ZIP_CM_STORE};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    EXPECT_NE(f, nullptr) << st.name;
    if (f) {
      EXPECT_EQ(zip_fread(f, item.data.data(), st.size), static_cast<zip_int64_t>(st.size));
      zip_fclose(f);
    }
    out.push_back(std::move(item));
  }
  // Closes the archive without writing anything back.
  zip_discard(z);
  return out;
}

void ExpectSame(const std::vector<Item>& got, const std::vector<Item>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].stored, want[i].stored);
    EXPECT_TRUE(got[i].data == want[i].data);
  }
}

// Info-ZIP's own test of the archive, where that program is installed: a second reader.
void ExpectUnzipTestPasses(const fs::path& path) {
  // Skipped where unzip is not installed. The -tqq option tests quietly, and only an exit status
  // of 0 passes.
  if (!fs::exists("/usr/bin/unzip")) return;
  const std::string command = "/usr/bin/unzip -tqq '" + path.string() + "' > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << path;
}

TEST(ZipWriter, WritesStoredAndDeflatedEntriesThatReadBack) {
  TempDir dir;
  const std::vector<Item> items = {
      {.name = "world/level.dat", .data = "level", .stored = true},
      {.name = "world/region/r.0.0.mca", .data = Tags(300000)},
      {.name = "world/empty.dat", .data = "", .stored = true},
      {.name = "world/noise.bin", .data = RandomBytes(100000, 7), .stored = true},
  };
  ASSERT_TRUE(Write(dir / "a.zip", items).ok());
  ExpectSame(ReadBack(dir / "a.zip"), items);
  ExpectUnzipTestPasses(dir / "a.zip");
  // Every entry carries the fixed zero timestamp, so archives of the same data are identical.
  for (const auto& e : testing::ReadZip(dir / "a.zip")) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.dos_time, 0);
    EXPECT_EQ(e.dos_date, 0x21);  // 1980-01-01
    EXPECT_EQ(e.extra_len, 0);    // small archives need no 64-bit fields
  }
}

// Five entries exceed the classic count of 3. The 6000-byte entry exceeds the 4000-byte limit, and
// the entries after it start beyond it. Both the 64-bit end record and its locator must then be
// present.
TEST(ZipWriter, BeyondTheClassicLimitsEverySizeOffsetAndCountTakes64Bits) {
  TempDir dir;
  // Limits lowered so that a small archive crosses each of them: an entry larger than
  // the limit, entries that lie beyond it, a directory larger than it and more entries
  // than the classic count.
  const ZipWriterLimits limits{.classic_bytes = 4000, .classic_entries = 3};
  const std::vector<Item> items = {
      {.name = "world/small", .data = "s", .stored = true},
      {.name = "world/big.bin", .data = RandomBytes(6000, 3), .stored = true},
      {.name = "world/big.mca", .data = Tags(50000)},
      {.name = "world/after", .data = "after the limit", .stored = true},
      {.name = "world/名字.dat", .data = "utf-8 name", .stored = true},
  };
  ASSERT_TRUE(Write(dir / "wide.zip", items, limits).ok());
  ExpectSame(ReadBack(dir / "wide.zip"), items);
  ExpectUnzipTestPasses(dir / "wide.zip");
  const std::string bytes = util::ReadFile(dir / "wide.zip").value();
  EXPECT_NE(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);  // 64-bit end
  EXPECT_NE(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos);  // its locator
}

// An entry begun as 10 bytes gets no 64-bit fields. With a 1000 KiB limit, 2000 KiB of data cannot
// be recorded, so End fails and names the archive path and the entry.
TEST(ZipWriter, AnEntryBeyondTheLimitThatWasExpectedSmallFails) {
  TempDir dir;
  auto writer = ZipWriter::Create(dir / "grown.zip", {.classic_bytes = 1000 << 10});
  ASSERT_TRUE(writer.ok());
  const std::string data = RandomBytes(2000 << 10, 5);
  ASSERT_TRUE((*writer)->Begin("world/grown", true, 10).ok());
  ASSERT_TRUE((*writer)->WriteFrom(Pieces(data, 1 << 16)).ok());
  Status st = (*writer)->End(Crc(data), data.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "写入 " + (dir / "grown.zip").string() + " 失败: world/grown 比列出时大得多");
}

// With no entries the archive is only the 22-byte end record: its signature followed by zeros.
TEST(ZipWriter, WithoutEntriesWritesTheEmptyArchive) {
  TempDir dir;
  ASSERT_TRUE(Write(dir / "empty.zip", {}).ok());
  std::string want(22, '\0');
  want.replace(0, 4, "PK\x05\x06");
  EXPECT_EQ(util::ReadFile(dir / "empty.zip").value(), want);
}

// A source's error comes back from WriteFrom with its message unchanged.
TEST(ZipWriter, TheDataSourcesErrorIsAnsweredAsItIs) {
  TempDir dir;
  auto writer = ZipWriter::Create(dir / "failed.zip");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE((*writer)->Begin("world/x", false, 10).ok());
  Status st = (*writer)->WriteFrom(
      [](char*, size_t) -> Result<size_t> { return Error("读取 world/x 失败: 输入/输出错误"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "读取 world/x 失败: 输入/输出错误");
}

// Create fails at once when the parent folder does not exist, and the message begins with the
// archive's path.
TEST(ZipWriter, AFolderThatCannotBeWrittenToFailsWithItsPath) {
  TempDir dir;
  auto writer = ZipWriter::Create(dir / "missing" / "a.zip");
  ASSERT_FALSE(writer.ok());
  EXPECT_TRUE(writer.error().message().starts_with("创建 " + (dir / "missing" / "a.zip").string() +
                                                   " 失败: "))
      << writer.error().message();
}

}  // namespace
}  // namespace th::inst
