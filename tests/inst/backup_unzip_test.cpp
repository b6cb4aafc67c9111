// How far a restore writes: as far as the data goes, within the free space, never past
// what an entry declares; zeros as holes; the program's own backups of worlds whose
// files are nearly all zeros or whose names hold backslashes; and zips of other writers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "platform/usable_cpus.h"
#include "util/thread_start.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::MakeZip;
using testing::TempDir;
namespace fs = std::filesystem;

// The bytes `path` takes on disk.
uint64_t AllocatedBytes(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

std::string ReadBytesAt(const fs::path& path, uint64_t at, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  std::string out(n, '\0');
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(at));
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return out;
}

// At the system's task limit the extraction goes on with the threads it gets, down to
// the caller's own, and writes every file whole.
TEST(UnzipTo, GoesOnWithTheThreadsItGets) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) {
    files.emplace_back("world/f" + std::to_string(i), testing::Tags(1000 + i * 4099));
  }
  MakeZip(dir / "w.zip", files);
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    const fs::path dest = dir / ("dest" + std::to_string(allowed));
    util::ThreadStartFailure failure(allowed);
    auto r = unzipTo(dir / "w.zip", dest, {"world"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->written, 20);
    for (const auto& [name, data] : files) {
      EXPECT_EQ(util::ReadFile(dest / name).value_or(""), data) << name;
    }
    // With two CPUs or more it wants a thread besides the caller's.
    if (allowed == 0 && platform::UsableCpus() > 1) EXPECT_GT(failure.refused(), 0);
  }
}

TEST(UnzipTo, ExpandsAsFarAsTheDataGoesWithinTheFreeSpace) {
  TempDir dir;
  // 70 MiB of zeros pack into about 70 KiB: a thousand times, and still restored, as a
  // hole; a run of zeros before data is a hole too.
  const std::string tail = std::string(1 << 20, '\0') + "end";
  MakeZip(dir / "zeros.zip",
          {{"world/zeros.dat", std::string(70 << 20, '\0')}, {"world/tail.dat", tail}});
  auto r = unzipTo(dir / "zeros.zip", dir / "dest", {"world"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->written, 2);
  EXPECT_EQ(fs::file_size(dir / "dest/world/zeros.dat"), 70u << 20);
  EXPECT_EQ(ReadBytesAt(dir / "dest/world/zeros.dat", (70 << 20) - 4, 8), std::string(4, '\0'));
  EXPECT_LT(AllocatedBytes(dir / "dest/world/zeros.dat"), 1u << 20);
  EXPECT_EQ(dir.Read("dest/world/tail.dat"), tail);

  // What the entries declare must fit the disk.
  MakeZip(dir / "b.zip", {{"world/level.dat", std::string(3000, 'x')}, {"world/a", "abc"}});
  r = unzipTo(dir / "b.zip", dir / "dest2", {"world"}, {.free_bytes = 3002});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "磁盘空间不足：解压备份需要 2.9 KB，只剩 2.9 KB");
  EXPECT_FALSE(fs::exists(dir / "dest2"));
  r = unzipTo(dir / "b.zip", dir / "dest2", {"world"}, {.free_bytes = 3003});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->written, 2);
}

// A world holding a file of some GiB that is nearly all zeros (sparse: it costs no disk)
// backs up into a few MiB, and that backup restores, sparse again.
TEST_F(BackupTest, TheBackupOfAWorldOfZerosRestores) {
  World();
  constexpr uint64_t kLength = (4ull << 30) + (512ull << 20);  // sizes past 4 GiB: Zip64
  constexpr uint64_t kMiddle = 3ull << 30;
  const fs::path big = Dir() / "world/region/r.9.9.mca";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "middle", 6, kMiddle), 6);
    ASSERT_EQ(::pwrite(fd, "end", 3, kLength - 3), 3);
    ::close(fd);
  }
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_LT(fs::file_size(Backups() / *made), 64u << 20);

  fs::remove(big);
  root_.Write("servers/s/world/level.dat", "changed");
  clock_.Advance(std::chrono::seconds(1));
  auto restored = m_->RestoreBackup("S", *made);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(root_.Read("servers/s/world/level.dat"), "level-1");
  ASSERT_EQ(fs::file_size(big), kLength);
  EXPECT_EQ(ReadBytesAt(big, kMiddle - 2, 10),
            std::string(2, '\0') + "middle" + std::string(2, '\0'));
  EXPECT_EQ(ReadBytesAt(big, kLength - 5, 8), std::string(2, '\0') + "end");
  EXPECT_EQ(ReadBytesAt(big, 0, 4), std::string(4, '\0'));
  EXPECT_LT(AllocatedBytes(big), 64u << 20);
}

// On this system "\" is part of a name: the program's backups keep such names, and they
// restore beside the folders they look like.
TEST_F(BackupTest, NamesWithBackslashesRoundTrip) {
  World();
  root_.Write("servers/s/world/x", "a file");
  root_.Write("servers/s/world/x\\y", "beside it");
  root_.Write("servers/s/world/p/q", "in a folder");
  root_.Write("servers/s/world/p\\q", "one name");
  const auto before = testing::Tree(Dir() / "world");
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();

  fs::remove_all(Dir() / "world");
  root_.Write("servers/s/world/level.dat", "changed");
  clock_.Advance(std::chrono::seconds(1));
  auto restored = m_->RestoreBackup("S", *made);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(testing::Tree(Dir() / "world"), before);
}

// Zips of the world that a user made by hand, with folder entries and their own ideas of
// the header fields.
TEST_F(BackupTest, ZipsOfOtherWritersRestore) {
  World();
  root_.Write("servers/s/world/x\\y", "a backslash in the name");
  root_.Write("servers/s/world/data/empty.dat", "");
  root_.Write("servers/s/world/region/r.1.0.mca", testing::Tags(300000));
  const auto before = testing::Tree(Dir());
  const std::string python = R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for top in ("world", "world_nether"):
        for folder, dirs, files in os.walk(top):
            z.write(folder)
            for f in files:
                z.write(os.path.join(folder, f))
)";
  struct Case {
    std::string name;
    std::vector<std::string> argv;  // "$1": the server folder, "$2": the zip
  } cases[] = {
      {.name = "Info-ZIP zip",
       .argv = {"sh", "-c", "cd \"$1\" && zip -qr \"$2\" world world_nether"}},
      {.name = "bsdtar",
       .argv = {"sh", "-c", "cd \"$1\" && bsdtar --format zip -cf \"$2\" world world_nether"}},
      {.name = "Python zipfile",
       .argv = {"sh", "-c", "cd \"$1\" && exec /usr/bin/python3 -c \"$3\" \"$2\""}},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fmt::format("202401{:02}-000000-hand.zip", day++);
    fs::create_directories(Backups());
    std::vector<std::string> argv = c.argv;
    for (const std::string& arg : {Dir().string(), (Backups() / file).string(), python}) {
      argv.push_back(arg);
    }
    argv.insert(argv.begin() + 3, "sh");  // $0
    ASSERT_EQ(testing::ExitCodeOf(argv), 0);

    fs::remove_all(Dir() / "world");
    root_.Write("servers/s/world/level.dat", "changed");
    clock_.Advance(std::chrono::seconds(1));
    auto restored = m_->RestoreBackup("S", file);
    ASSERT_TRUE(restored.ok()) << restored.error().message();
    EXPECT_EQ(*restored, 0);
    ASSERT_TRUE(OldWorldsRemoved());
    EXPECT_EQ(testing::Tree(Dir()), before);
  }
}

}  // namespace
}  // namespace th::inst
