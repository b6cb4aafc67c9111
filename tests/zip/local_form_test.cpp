// The one form of a local header's sizes that every reader takes the same way, and the
// read-back that refuses any other before an archive is answered as done.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "inst/temp_dir.h"
#include "util/files.h"
#include "zip/readback.h"
#include "zip/records.h"
#include "zip/stream.h"

namespace th::zip {
namespace {

using inst::testing::TempDir;
namespace fs = std::filesystem;

std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string Zip64Field(std::initializer_list<uint64_t> values) {
  std::string data;
  for (uint64_t v : values) data += Le(v, 8);
  return Le(kZip64Id, 2) + Le(data.size(), 2) + data;
}

TEST(ResolveLocal, TakesOnlyTheFormEveryReaderReadsAlike) {
  constexpr uint64_t kAt = 0x12345;
  struct Case {
    const char* what;
    uint32_t size32, comp32;
    std::string extra;
    bool ok;
    uint64_t size = 0, comp = 0;
  };
  const Case cases[] = {
      {"sizes that fit, no field", 10, 12, "", true, 10, 12},
      {"a size marked without a field", kMax32, 12, "", false},
      {"both marked, sizes and offset in the field", kMax32, kMax32,
       Zip64Field({0xFFFFF000, 0x100000000, kAt}), true, 0xFFFFF000, 0x100000000},
      // Readers take the field's first value for the marked compressed size.
      {"the compressed size marked beside the size in full", 0xFFFFF000, kMax32,
       Zip64Field({0xFFFFF000, 0x100000000, kAt}), false},
      // unzip reads an offset from it after a central record at 0xFFFFFFFF.
      {"both marked, only the sizes in the field", kMax32, kMax32,
       Zip64Field({0xFFFFF000, 0x100000000}), false},
      {"another offset in the field", kMax32, kMax32, Zip64Field({1, 1, kAt + 1}), false},
      {"a field beside sizes that fit", 10, 12, Zip64Field({10, 12, kAt}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LocalHeader h{.comp32 = c.comp32, .size32 = c.size32};
    Sizes s;
    EXPECT_EQ(ResolveLocal(h, c.extra, kAt, &s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s.size, c.size);
      EXPECT_EQ(s.comp_size, c.comp);
    }
  }
}

// An entry announced as large gets a local Zip64 field whatever its final size; the
// read-back refuses the archive once that header is put in the form that misleads readers.
TEST(ZipReadback, RefusesALocalHeaderInAFormSomeReaderMisreads) {
  TempDir dir;
  const fs::path zip = dir / "a.zip";
  const std::string data = "level-1";
  {
    ZipStream z(zip);
    ASSERT_TRUE(z.Open().ok());
    ASSERT_TRUE(z.Begin("world/level.dat", /*stored=*/true, kMax32).ok());
    ASSERT_TRUE(z.Write(data.data(), data.size()).ok());
    ASSERT_TRUE(
        z.End(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 7)),
              data.size())
            .ok());
    ASSERT_TRUE(z.Finish().ok());
  }
  const std::vector<WrittenEntry> written = {
      {.name = "world/level.dat",
       .size = data.size(),
       .comp_size = data.size(),
       .crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), 7)),
       .method = 0}};
  ASSERT_TRUE(checkWrittenZip(zip, written).ok());
  std::string bytes = util::ReadFile(zip).value();
  ASSERT_EQ(bytes.substr(18, 8), Le(kMax32, 4) + Le(kMax32, 4));
  // The old form: the uncompressed size in full beside the marked compressed size.
  bytes.replace(22, 4, Le(data.size(), 4));
  ASSERT_TRUE(util::WriteFileAtomic(zip, bytes).ok());
  Status st = checkWrittenZip(zip, written);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("Zip64 记录的写法"), std::string::npos)
      << st.error().message();
}

}  // namespace
}  // namespace th::zip
