// Backups at the 4 GiB limits of the zip format: sizes, compressed sizes and offsets of
// 0xFFFFFFFE, 0xFFFFFFFF and 0x100000000 read back whole by unzip, Python's zipfile, bsdtar
// and the restore. The archives hold zeros, which the writer and the restore leave as
// holes; each row is a test of its own, in a folder of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <functional>

#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "support/zip_readers.h"
#include "zip/readback.h"
#include "zip/stream.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::TempDir;
using testsupport::BigFolder;
using testsupport::kZipLimit;
using testsupport::ZerosCrc;
using zip::WrittenEntry;
namespace fs = std::filesystem;

constexpr uint64_t kLimit = kZipLimit;

// One entry of zeros: stored, or Deflate made of stored blocks, `comp` bytes in all.
struct Zeros {
  std::string name;
  uint64_t size = 0;
  std::optional<uint64_t> comp;  // Deflate of this many bytes; stored when empty
};

// The Deflate form of `size` zeros in `comp` bytes: stored blocks of at most 65535 bytes
// (5 bytes of header each, empty ones where more blocks than data are needed), then an
// empty final block of fixed codes (2 bytes). `comp - size - 2` must be 5 times a number
// of blocks that can hold `size`.
void WriteDeflatedZeros(zip::ZipStream& z, uint64_t size, uint64_t comp, Status& st) {
  const uint64_t blocks = (comp - size - 2) / 5;
  ASSERT_EQ(blocks * 5, comp - size - 2);
  ASSERT_GE(blocks * 65535, size);
  const std::string zeros(65535, '\0');
  uint64_t left = size;
  for (uint64_t i = 0; st && i < blocks; ++i) {
    const auto len = static_cast<uint16_t>(std::min<uint64_t>(left, 65535));
    const char head[5] = {0, static_cast<char>(len & 0xFF), static_cast<char>(len >> 8),
                          static_cast<char>(~len & 0xFF), static_cast<char>((~len >> 8) & 0xFF)};
    st = z.Write(head, sizeof head);
    if (st) st = z.Write(zeros.data(), len);
    left -= len;
  }
  if (st) st = z.Write("\x03\x00", 2);
}

// Writes the entries with the backups' own zip writer, which checks the archive before
// it renames it into place. Returns what was written.
std::vector<WrittenEntry> WriteZeros(const fs::path& path, const std::vector<Zeros>& entries) {
  std::vector<WrittenEntry> written;
  zip::ZipStream z(path);
  Status st = z.Open();
  const std::string zeros(1 << 20, '\0');
  for (const Zeros& e : entries) {
    if (st) st = z.Begin(e.name, /*stored=*/!e.comp, e.size);
    if (e.comp) {
      WriteDeflatedZeros(z, e.size, *e.comp, st);
    } else {
      for (uint64_t left = e.size; st && left > 0; left -= std::min<uint64_t>(left, zeros.size())) {
        st = z.Write(zeros.data(), static_cast<size_t>(std::min<uint64_t>(left, zeros.size())));
      }
    }
    if (st) st = z.End(ZerosCrc(e.size), e.size);
    written.push_back({.name = e.name,
                       .size = e.size,
                       .comp_size = e.comp.value_or(e.size),
                       .crc = ZerosCrc(e.size),
                       .method = static_cast<uint16_t>(e.comp ? 8 : 0)});
  }
  if (st) st = z.Finish();
  EXPECT_TRUE(st.ok()) << st.error().message();
  return written;
}

// What the archive's records say, entry by entry, as libzip reads them.
std::vector<WrittenEntry> Listed(const fs::path& zip) {
  std::vector<WrittenEntry> out;
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st), 0);
    out.push_back({.name = st.name,
                   .size = st.size,
                   .comp_size = st.comp_size,
                   .crc = st.crc,
                   .method = st.comp_method});
  }
  zip_discard(z);
  return out;
}

// Checks one archive with every reader at once and restores it; the files come back
// with the written sizes, as holes.
void CheckEveryReader(const fs::path& zip, const std::vector<WrittenEntry>& written,
                      const std::vector<uint64_t>& offsets, const fs::path& dest) {
  std::vector<std::string> want;
  for (size_t i = 0; i < written.size(); ++i) {
    want.push_back(
        testsupport::EntryLine(written[i].name, written[i].size, written[i].comp_size, offsets[i]));
  }
  testsupport::OutsideReaders readers(zip, want);
  auto restored = unzipTo(zip, dest, {"world"}, {.free_bytes = UINT64_MAX});
  EXPECT_TRUE(restored.ok()) << restored.error().message();
  if (restored) EXPECT_EQ(restored->written, static_cast<int>(written.size()));
  for (const auto& w : written) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dest / w.name, ec), w.size) << w.name;
  }
  readers.ExpectAllRead();
}

enum class At { kSizes, kCompressed, kOffset, kZip64EntryAtOffset };
struct Row {
  const char* name;
  At at;
  uint64_t value;
};

// Stored rows have both sizes of the value. A compressed row deflates a file under 4 GiB
// to the value. An offset row sizes the first entry's data to end at the value, where the
// second entry starts: a small one, or one whose local header has a Zip64 field.
const Row kRows[] = {
    {"SizesFFFFFFFE", At::kSizes, kLimit - 1},
    {"SizesFFFFFFFF", At::kSizes, kLimit},
    {"Sizes100000000", At::kSizes, kLimit + 1},
    {"CompressedSizeFFFFFFFEOfAFileUnder4GiB", At::kCompressed, kLimit - 1},
    {"CompressedSizeFFFFFFFFOfAFileUnder4GiB", At::kCompressed, kLimit},
    {"CompressedSize100000000OfAFileUnder4GiB", At::kCompressed, kLimit + 1},
    {"LocalHeaderAtFFFFFFFE", At::kOffset, kLimit - 1},
    {"LocalHeaderAtFFFFFFFF", At::kOffset, kLimit},
    {"LocalHeaderAt100000000", At::kOffset, kLimit + 1},
    {"Zip64LocalHeaderAtFFFFFFFF", At::kZip64EntryAtOffset, kLimit},
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class BackupZip64 : public ::testing::TestWithParam<Row> {};

TEST_P(BackupZip64, ReadsBackWithEveryReaderAndRestores) {
  const Row& row = GetParam();
  const std::string first = "world/region/r.0.0.mca";
  // The local header of an entry this large has a Zip64 field of 28 bytes.
  const uint64_t first_header = 30 + first.size() + 28;
  BigFolder big;
  const fs::path zip = big.path() / "b.zip";
  std::vector<Zeros> entries;
  switch (row.at) {
    case At::kSizes:
      entries = {{first, row.value}, {"world/level.dat", 6}};
      break;
    case At::kCompressed:
      // 65536 stored blocks and the final block around a file a little under 4 GiB.
      entries = {{first, row.value - 2 - 5 * 65536, row.value}, {"world/level.dat", 6}};
      ASSERT_LT(entries[0].size, kLimit);
      break;
    case At::kOffset:
      entries = {{first, row.value - first_header}, {"world/level.dat", 6}};
      break;
    case At::kZip64EntryAtOffset:
      entries = {{first, row.value - first_header}, {"world/region/r.0.1.mca", kLimit - 16}};
      break;
  }
  const auto written = WriteZeros(zip, entries);
  ASSERT_EQ(written.size(), 2u);
  const std::vector<uint64_t> offsets = {0, first_header + written[0].comp_size};
  if (row.at == At::kOffset || row.at == At::kZip64EntryAtOffset) {
    ASSERT_EQ(offsets[1], row.value);
  }
  CheckEveryReader(zip, written, offsets, big.path() / "restored");
}

INSTANTIATE_TEST_SUITE_P(AtTheLimit, BackupZip64, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The backup of a world file of 4 GiB less one byte, with a file after it: the file's
// Deflate stream is small, its size is at the limit.
TEST_F(BackupTest, AWorldFileOfTheLimitsSizeReadsBackWithEveryReaderAndRestores) {
  root_.Write("servers/s/world/level.dat", "level-1");
  ASSERT_EQ(::truncate(root_.Write("servers/s/world/region/r.0.0.mca", "").c_str(),
                       static_cast<off_t>(kLimit)),
            0);
  auto file = m_->CreateBackup("S", "");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const fs::path zip = Backups() / *file;
  const std::vector<zip::WrittenEntry> listed = Listed(zip);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].size, kLimit);
  // The second entry follows the first one's local header (name and Zip64 field of 28
  // bytes) and data.
  TempDir dest;
  CheckEveryReader(zip, listed, {0, 30 + listed[0].name.size() + 28 + listed[0].comp_size},
                   dest.path());
}

// Each difference between the archive and what was written fails the check, which says
// in the user's language what differs.
TEST(ZipReadback, NamesWhatDiffersFromWhatWasWritten) {
  TempDir dir;
  dir.Write("world/level.dat", "level-1");
  dir.Write("world/region/r.0.0.mca", testing::Tags(200000));
  const fs::path zip = dir / "b.zip";
  ASSERT_TRUE(zipDirs(dir.path(), {"world"}, zip).ok());
  const std::vector<zip::WrittenEntry> written = Listed(zip);
  ASSERT_EQ(written.size(), 2u);
  ASSERT_TRUE(checkWrittenZip(zip, written).ok());
  const std::string bytes = util::ReadFile(zip).value();

  struct Case {
    const char* what;
    std::function<void(std::vector<zip::WrittenEntry>&, std::string&)> change;
    const char* says;
  };
  const Case cases[] = {
      {"another name", [](auto& w, auto&) { w[1].name = "world/level.dat_"; }, "名字不同"},
      {"another size", [](auto& w, auto&) { w[0].size += 1; }, "大小是"},
      {"another compressed size", [](auto& w, auto&) { w[0].comp_size -= 1; }, "大小是"},
      {"another CRC", [](auto& w, auto&) { w[1].crc ^= 1; }, "校验和不同"},
      {"one entry more", [](auto& w, auto&) { w.push_back(w[1]); }, "结尾记录写的是"},
      {"one entry less", [](auto& w, auto&) { w.pop_back(); }, "结尾记录写的是"},
      {"a central name changed", [](auto&, auto& b) { b[b.rfind("world/level.dat")] = 'W'; },
       "中央目录里名字不同"},
      {"a cut file", [](auto&, auto& b) { b.resize(b.size() - 30); }, "不是结尾记录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<zip::WrittenEntry> w = written;
    std::string b = bytes;
    c.change(w, b);
    ASSERT_TRUE(util::WriteFileAtomic(zip, b).ok());
    Status st = checkWrittenZip(zip, w);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("写完后校验不一致：")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace th::inst
