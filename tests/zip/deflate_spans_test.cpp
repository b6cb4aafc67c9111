#include "zip/deflate_spans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inst/backup_fixture.h"

namespace th::zip {
namespace {

using inst::testing::RandomBytes;
using inst::testing::ReadZip;
using inst::testing::Tags;
using inst::testing::TempDir;
namespace fs = std::filesystem;

// Region-file sectors: `random` bytes of a compressed chunk, then zeros to 4 KiB.
std::string Sectors(size_t count, size_t random, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    std::string sector = RandomBytes(random, seed + static_cast<uint32_t>(i));
    sector.resize(4096, '\0');
    s += sector;
  }
  return s;
}

// Spans as (length, random) in order.
std::vector<std::pair<size_t, bool>> Shape(const std::string& data) {
  std::vector<std::pair<size_t, bool>> out;
  size_t at = 0;
  for (const Span& s : SplitSpans(data.data(), data.size())) {
    EXPECT_EQ(s.at, at);  // the spans follow one another and cover every byte
    at += s.len;
    out.emplace_back(s.len, s.random);
  }
  EXPECT_EQ(at, data.size());
  return out;
}

TEST(DeflateSpans, SplitsRandomBytesFromZerosAndText) {
  using V = std::vector<std::pair<size_t, bool>>;
  struct Case {
    std::string name;
    std::string data;
    V spans;
  } cases[] = {
      {"nothing", "", V{}},
      {"zeros", std::string(10000, '\0'), V{{10000, false}}},
      {"text", Tags(20000), V{{20000, false}}},
      {"random", RandomBytes(20000, 1), V{{20000, true}}},
      // Too short to tell: searched with what surrounds it.
      {"short random", RandomBytes(300, 2), V{{300, false}}},
      {"sectors", Sectors(2, 2500, 3), V{{2500, true}, {1596, false}, {2500, true}, {1596, false}}},
      // Zeros shorter than a run stay inside the random span.
      {"random with a few zeros",
       RandomBytes(3000, 4) + std::string(20, '\0') + RandomBytes(3000, 5), V{{6020, true}}},
      {"blocks", RandomBytes(65536, 6) + std::string(65536, '\0') + Tags(65536),
       V{{65536, true}, {131072, false}}},
      // Judged in parts of 4 KiB: a part that is mostly random is stored whole.
      {"text then random", Tags(5000) + RandomBytes(9000, 7), V{{4096, false}, {9904, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shape(c.data), c.spans);
  }
}

// Files that mix random and compressible spans at every scale come out no larger than
// their random bytes, stored, and a little for the rest, and read back whole.
TEST(DeflateSpans, BackupsOfMixedFilesStoreOnlyTheRandomSpans) {
  TempDir dir;
  struct File {
    std::string name;
    std::string data;
    size_t random;
  };
  std::string blocks;
  size_t blocks_random = 0;
  for (uint32_t i = 0; i < 144; ++i) {
    // 9 MiB in blocks of 64 KiB, random or zeros, in no regular order.
    if ((i * 7 + i / 5) % 3 != 0) {
      blocks += RandomBytes(65536, 100 + i);
      blocks_random += 65536;
    } else {
      blocks += std::string(65536, '\0');
    }
  }
  const std::vector<File> files = {
      {"world/blocks.dat", blocks, blocks_random},
      {"world/region/r.0.0.mca", Sectors(600, 1800, 10), 600 * 1800},  // in pieces
      {"world/region/r.0.1.mca", Sectors(50, 3000, 20), 50 * 3000},    // one piece
  };
  size_t random = 0;
  for (const File& f : files) {
    dir.Write(f.name, f.data);
    random += f.random;
  }
  const fs::path zip = dir / "out.zip";
  ASSERT_TRUE(inst::zipDirs(dir.path(), {"world"}, zip).ok());
  const auto size = fs::file_size(zip);
  EXPECT_LE(size, random + random / 100 + 16384) << "random bytes: " << random;
  auto entries = ReadZip(zip);
  ASSERT_EQ(entries.size(), files.size());
  for (const File& f : files) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.name == f.name; });
    ASSERT_NE(it, entries.end()) << f.name;
    EXPECT_TRUE(it->data == f.data) << f.name;
  }
}

}  // namespace
}  // namespace th::zip
