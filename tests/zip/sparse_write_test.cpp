// Long runs of zeros become holes, short ones are written, whatever the chunks the bytes
// come in; the file reads back as it was written in every case.
#include "zip/sparse_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/file_extents.h"
#include "support/scoped_temp_dir.h"

namespace th::zip {
namespace {

namespace fs = std::filesystem;
constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

std::string Data(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 251 + 1);
  return s;
}

// Pages of data, `zero_in_10` of every ten of them zeros, scattered.
std::string ScatteredZeroPages(size_t pages, int zero_in_10) {
  std::string s;
  for (size_t p = 0; p < pages; ++p) {
    s += (p * 7 % 10) < static_cast<size_t>(zero_in_10) ? std::string(4 * kKiB, '\0')
                                                        : Data(4 * kKiB, static_cast<char>(p));
  }
  return s;
}

struct WrittenCase {
  const char* name;
  std::string bytes;
  uint64_t max_disk;  // the most the file may take on disk
  bool holes;         // whether it may have holes
};

std::vector<WrittenCase> WrittenCases() {
  const std::string z2 = std::string(2 * kMiB + 100, '\0');
  return {
      {"zeros", std::string(9 * kMiB + 5, '\0'), 0, true},
      {"zero pages", ScatteredZeroPages(256, 4), 1 * kMiB, false},
      {"short run", Data(3000, 1) + std::string(900 * kKiB, '\0') + Data(5000, 2), 1 * kMiB, false},
      {"long run inside", Data(10 * kKiB, 3) + z2 + Data(10 * kKiB, 4), 64 * kKiB, true},
      {"long run first", z2 + Data(10, 5), 16 * kKiB, true},
      {"long run last", Data(10, 6) + z2, 16 * kKiB, true},
      {"short run last", Data(10, 7) + std::string(300 * kKiB, '\0'), 400 * kKiB, false},
  };
}

// Chunks of these sizes, as a restore's reads and a zip writer's buffer cut them.
constexpr size_t kChunks[] = {size_t{1} << 30, 4096, 65535, kMiB + 13, 777};

TEST(SparseWriter, HolesOnlyForLongRunsWhereverTheChunksEnd) {
  testsupport::ScopedTempDir dir;
  for (const WrittenCase& s : WrittenCases()) {
    for (size_t chunk : kChunks) {
      SCOPED_TRACE(testing::Message() << s.name << ", chunks of " << chunk);
      const fs::path path = dir.path() / "f";
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      SparseWriter w(fd);
      for (size_t at = 0; at < s.bytes.size(); at += chunk) {
        EXPECT_EQ(w.Write(s.bytes.data() + at, std::min(chunk, s.bytes.size() - at)), 0);
      }
      EXPECT_EQ(w.Finish(), 0);
      EXPECT_EQ(w.offset(), s.bytes.size());
      EXPECT_EQ(::fsync(fd), 0);
      struct stat st {};
      EXPECT_EQ(::fstat(fd, &st), 0);
      std::string back(s.bytes.size() + 1, 'x');
      EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(s.bytes.size()));
      back.resize(s.bytes.size());
      ::close(fd);
      EXPECT_TRUE(back == s.bytes);
      EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, s.max_disk);
      if (!s.holes) EXPECT_TRUE(testsupport::Holes(path).empty());
    }
  }
}

// The zip writer settles the zeros it holds back before it writes over them elsewhere.
TEST(SparseWriter, SettledZerosAreWrittenBeforeWhatComesOverThem) {
  testsupport::ScopedTempDir dir;
  const fs::path path = dir.path() / "f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  SparseWriter w(fd);
  EXPECT_EQ(w.Write("head", 4), 0);
  const std::string zeros(100, '\0');
  EXPECT_EQ(w.Write(zeros.data(), zeros.size()), 0);
  EXPECT_EQ(w.Settle(), 0);
  EXPECT_EQ(::pwrite(fd, "patch", 5, 10), 5);
  EXPECT_EQ(w.Write("tail", 4), 0);
  EXPECT_EQ(w.Finish(), 0);
  std::string back(200, 'x');
  back.resize(static_cast<size_t>(::pread(fd, back.data(), back.size(), 0)));
  ::close(fd);
  std::string want = "head" + zeros + "tail";
  want.replace(10, 5, "patch");
  EXPECT_EQ(back, want);
}

}  // namespace
}  // namespace th::zip
