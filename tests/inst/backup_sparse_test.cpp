// A restored world lies on disk as the original did: the zero pages of small files and a
// region file's unused sectors are written, not cut into holes, so the restored world has
// no more extent records than the original; the long runs of a sparse file stay holes,
// and a file of zeros takes no disk, wherever the restore's reads end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "inst/backup.h"
#include "inst/temp_dir.h"
#include "support/file_extents.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
constexpr size_t kPage = 4096;

uint64_t AllocatedBytes(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Bytes that do not shrink (stored) or that do (deflated), never zero.
std::string Page(uint64_t seed, bool random) {
  std::string s(kPage, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < kPage; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s[i] = static_cast<char>(random ? (x | 1) : 'a' + i % 7 + (x % 2));
  }
  return s;
}

// A file of `pages` pages, each one zeros where `zero(page)`.
template <typename ZeroFn>
std::string Pages(size_t pages, uint64_t seed, bool random, ZeroFn zero) {
  std::string s;
  for (size_t p = 0; p < pages; ++p)
    s += zero(p) ? std::string(kPage, '\0') : Page(seed + p, random);
  return s;
}

TEST(UnzipTo, TheRestoredWorldHasNoMoreExtentsThanTheOriginal) {
  TempDir dir;
  // Small files with 40 % zero pages among their data, and region files with a third of
  // their sectors unused: all written whole, no holes.
  for (int i = 0; i < 12; ++i) {
    dir.Write("world/playerdata/p" + std::to_string(i) + ".dat",
              Pages(10 + i, i * 100, i % 2 == 0, [i](size_t p) { return (p * 3 + i) % 5 < 2; }));
  }
  for (int i = 0; i < 2; ++i) {
    dir.Write("world/region/r.0." + std::to_string(i) + ".mca",
              Pages(768, 7000 + i, i == 0, [i](size_t p) { return (p * 7 + i) % 3 == 0; }));
  }
  // A sparse file: data among long holes.
  const fs::path sparse = dir / "world/region/r.5.5.mca";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string page = Page(1, true);
    for (uint64_t at : {uint64_t{0}, uint64_t{6} << 20, uint64_t{13} << 20}) {
      EXPECT_EQ(::pwrite(fd, page.data(), page.size(), static_cast<off_t>(at)), 4096);
    }
    EXPECT_EQ(::ftruncate(fd, 20 << 20), 0);
    ::close(fd);
  }
  ASSERT_TRUE(zipDirs(dir.path(), {"world"}, dir / "b.zip").ok());
  auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->written, 15);

  int original = 0, restored = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "world")) {
    if (!e.is_regular_file()) continue;
    const fs::path back = dir / "dest" / fs::relative(e.path(), dir.path());
    SCOPED_TRACE(back.string());
    const std::string rel = fs::relative(e.path(), dir.path()).string();
    EXPECT_TRUE(dir.Read("dest/" + rel) == dir.Read(rel));
    const int n = testsupport::ExtentCount(e.path()), m = testsupport::ExtentCount(back);
    if (n < 0 || m < 0) GTEST_SKIP() << "the file system does not list extents";
    original += n;
    restored += m;
    if (testsupport::Holes(e.path()).empty()) EXPECT_TRUE(testsupport::Holes(back).empty());
  }
  EXPECT_LE(restored, original);
  // The sparse file's long runs stay holes.
  EXPECT_LE(AllocatedBytes(dir / "dest/world/region/r.5.5.mca"), AllocatedBytes(sparse));
}

// A restored file of zeros takes no disk: no piece of a block is written where a read of
// the archive ends.
TEST(UnzipTo, AFileOfZerosTakesNoDiskWhereverTheReadsEnd) {
  TempDir dir;
  for (const uint64_t size : {uint64_t{96} << 20, (uint64_t{40} << 20) + 12345}) {
    SCOPED_TRACE(size);
    const fs::path zeros = dir / "world/zeros.dat";
    fs::create_directories(zeros.parent_path());
    {
      const int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    }
    fs::remove_all(dir / "dest");
    ASSERT_TRUE(zipDirs(dir.path(), {"world"}, dir / "b.zip").ok());
    auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    const fs::path back = dir / "dest/world/zeros.dat";
    ASSERT_EQ(fs::file_size(back), size);
    EXPECT_EQ(AllocatedBytes(back), 0u);
    std::string tail(8, 'x');
    const int fd = ::open(back.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, tail.data(), 8, static_cast<off_t>(size - 8)), 8);
    ::close(fd);
    EXPECT_EQ(tail, std::string(8, '\0'));
  }
}

}  // namespace
}  // namespace th::inst
