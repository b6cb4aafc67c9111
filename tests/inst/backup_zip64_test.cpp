// Backups at the 4 GiB limits of the zip format: sizes and offsets of 0xFFFFFFFE,
// 0xFFFFFFFF and 0x100000000 read back whole by unzip, Python's zipfile, bsdtar and the
// restore. The archives hold zeros: the files are sparse, and the large archives are
// written one at a time (in memory when /dev/shm has room) and removed after their row.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "platform/spawn.h"
#include "zip/readback.h"
#include "zip/stream.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint64_t kLimit = 0xFFFFFFFFull;

// The CRC-32 of `n` zero bytes, from the CRCs of runs of a power of two.
uint32_t ZerosCrc(uint64_t n) {
  uLong crc = crc32(0, nullptr, 0);
  uLong run = crc32(0, reinterpret_cast<const Bytef*>("\0"), 1);  // of 2^0 zeros
  for (uint64_t len = 1; n != 0; len <<= 1, n >>= 1) {
    if (n & 1) crc = crc32_combine(crc, run, static_cast<z_off_t>(len));
    run = crc32_combine(run, run, static_cast<z_off_t>(len));
  }
  return static_cast<uint32_t>(crc);
}

// Writes stored entries of zeros with the backups' own zip writer, which checks the
// archive before it renames it into place. Returns what was written.
std::vector<zip::WrittenEntry> WriteZeros(
    const fs::path& path, const std::vector<std::pair<std::string, uint64_t>>& entries) {
  std::vector<zip::WrittenEntry> written;
  zip::ZipStream zip(path);
  Status st = zip.Open();
  const std::string zeros(1 << 20, '\0');
  for (const auto& [name, size] : entries) {
    if (st) st = zip.Begin(name, /*stored=*/true, size);
    for (uint64_t left = size; st && left > 0; left -= std::min<uint64_t>(left, zeros.size())) {
      st = zip.Write(zeros.data(), static_cast<size_t>(std::min<uint64_t>(left, zeros.size())));
    }
    if (st) st = zip.End(ZerosCrc(size), size);
    written.push_back(
        {.name = name, .size = size, .comp_size = size, .crc = ZerosCrc(size), .method = 0});
  }
  if (st) st = zip.Finish();
  EXPECT_TRUE(st.ok()) << st.error().message();
  return written;
}

// What the archive's records say, entry by entry, as libzip reads them.
std::vector<zip::WrittenEntry> Listed(const fs::path& zip) {
  std::vector<zip::WrittenEntry> out;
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

// A program started with its output discarded; Wait() gives its exit code (or -1).
class Started {
 public:
  explicit Started(const std::vector<std::string>& argv) {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto pid = platform::SpawnWithNullInput(argv, null, null);
    ::close(null);
    if (pid) pid_ = *pid;
  }
  int Wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Started() { Wait(); }

 private:
  pid_t pid_ = -1;
};

// Python's zipfile lists the archive and opens every entry (which reads its local
// header); exit code 0 when names, sizes and offsets are `want` ("name|size|comp|offset").
std::vector<std::string> PythonCheck(const fs::path& zip, const std::vector<std::string>& want) {
  std::vector<std::string> argv = {"python3", "-c", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    got = ["%s|%d|%d|%d" % (i.filename, i.file_size, i.compress_size, i.header_offset)
           for i in z.infolist()]
    for i in z.infolist():
        with z.open(i):
            pass
sys.exit(0 if got == sys.argv[2:] else 3)
)",
                                   zip.string()};
  argv.insert(argv.end(), want.begin(), want.end());
  return argv;
}

// Checks one archive with every reader at once and restores it; the files come back
// with the written sizes.
void CheckEveryReader(const fs::path& zip, const std::vector<zip::WrittenEntry>& written,
                      const std::vector<uint64_t>& offsets) {
  std::vector<std::string> want;
  for (size_t i = 0; i < written.size(); ++i) {
    want.push_back(fmt::format("{}|{}|{}|{}", written[i].name, written[i].size,
                               written[i].comp_size, offsets[i]));
  }
  Started unzip({"unzip", "-tq", zip.string()});
  Started python(PythonCheck(zip, want));
  Started bsdtar({"bsdtar", "-tf", zip.string()});
  TempDir dest;
  auto restored = unzipTo(zip, dest.path(), {"world"}, {.free_bytes = UINT64_MAX});
  EXPECT_TRUE(restored.ok()) << restored.error().message();
  if (restored) EXPECT_EQ(restored->written, static_cast<int>(written.size()));
  for (const auto& w : written) {
    std::error_code ec;
    EXPECT_EQ(fs::file_size(dest.path() / w.name, ec), w.size) << w.name;
  }
  EXPECT_EQ(unzip.Wait(), 0) << "unzip -t";
  EXPECT_EQ(python.Wait(), 0) << "zipfile";
  EXPECT_EQ(bsdtar.Wait(), 0) << "bsdtar -t";
}

// The memory the system could give without swapping (MemAvailable), or 0.
uint64_t AvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  while (in >> key >> kib) {
    if (key == "MemAvailable:") return kib << 10;
    in.ignore(64, '\n');
  }
  return 0;
}

// A folder for archives of 4 GiB: in memory when there is room, else the temporary
// folder.
struct BigFolder {
  fs::path path;
  BigFolder() {
    struct statvfs vfs {};
    const bool roomy = ::statvfs("/dev/shm", &vfs) == 0 &&
                       static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize > (6ull << 30) &&
                       AvailableMemory() > (8ull << 30);
    const fs::path base = roomy ? fs::path("/dev/shm") : fs::temp_directory_path();
    path = base / fmt::format("th-zip64-{}", std::random_device()());
    fs::create_directories(path);
  }
  ~BigFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

enum class At { kSizes, kOffset };
struct Row {
  const char* what;
  At at;
  uint64_t value;
};

// A stored entry of `value` bytes has both sizes of the value; the entry after the first
// starts at `value` when the first one's data is sized to end there.
const Row kRows[] = {
    {"uncompressed and compressed size 0xFFFFFFFE", At::kSizes, kLimit - 1},
    {"uncompressed and compressed size 0xFFFFFFFF", At::kSizes, kLimit},
    {"uncompressed and compressed size 0x100000000", At::kSizes, kLimit + 1},
    {"local header at 0xFFFFFFFE", At::kOffset, kLimit - 1},
    {"local header at 0xFFFFFFFF", At::kOffset, kLimit},
    {"local header at 0x100000000", At::kOffset, kLimit + 1},
};

TEST(BackupZip64, EveryRowAtTheLimitReadsBackWithEveryReaderAndRestores) {
  const std::string first = "world/region/r.0.0.mca";
  // The local header of an entry this large has a Zip64 field of 20 bytes.
  const uint64_t first_header = 30 + first.size() + 20;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    BigFolder big;
    const fs::path zip = big.path / "b.zip";
    const uint64_t size = row.at == At::kSizes ? row.value : row.value - first_header;
    const auto written = WriteZeros(zip, {{first, size}, {"world/level.dat", 6}});
    ASSERT_EQ(written.size(), 2u);
    const std::vector<uint64_t> offsets = {0, first_header + size};
    if (row.at == At::kOffset) ASSERT_EQ(offsets[1], row.value);
    CheckEveryReader(zip, written, offsets);
  }
}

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
  // The second entry follows the first one's local header (name and Zip64 field) and data.
  CheckEveryReader(zip, listed, {0, 30 + listed[0].name.size() + 20 + listed[0].comp_size});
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
    EXPECT_TRUE(st.error().message().starts_with("备份写完后校验不一致：")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.says), std::string::npos) << st.error().message();
  }
}

}  // namespace
}  // namespace th::inst
