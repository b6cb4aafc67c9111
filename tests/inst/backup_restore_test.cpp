// Backups made and restored whole, and restores of hostile zips.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <functional>
#include <tuple>

#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "platform/spawn.h"
#include "util/crypto.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::MakeZip;
using testing::RandomBytes;
using testing::ReadZip;
using testing::Tags;
using testing::TempDir;
namespace fs = std::filesystem;

// Region-like: 4 KiB sectors of random bytes padded with zeros, now and then a run of
// tags.
std::string Region(size_t sectors, uint32_t seed) {
  std::string s;
  for (size_t i = 0; i < sectors; ++i) {
    std::string sector = i % 5 == 0 ? Tags(4096) : RandomBytes(1000 + (i * 337) % 3000, seed + i);
    sector.resize(4096, '\0');
    s += sector;
  }
  return s;
}

// The SHA-256 of every regular file below `dir` except the lock file.
std::map<std::string, std::string> Hashes(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "session.lock") continue;
    out[fs::relative(e.path(), dir).string()] =
        util::FileHashHex(util::Digest::kSHA256, e.path().string()).value();
  }
  return out;
}

// The exit code of `unzip -tq zip` (the archive test of the Info-ZIP tool).
int UnzipTest(const fs::path& zip) {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto pid = platform::SpawnWithNullInput({"unzip", "-tq", zip.string()}, null, null);
  ::close(null);
  if (!pid) return -1;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(BackupTest, RoundTripOfStoredAndDeflatedEntries) {
  root_.Write("servers/s/world/level.dat", RandomBytes(900, 1));                    // stored
  root_.Write("servers/s/world/region/r.0.0.mca", Region(700, 2));             // pieces
  root_.Write("servers/s/world/region/r.1.0.mca", RandomBytes(400 << 10, 3));        // stored
  root_.Write("servers/s/world/region/r.2.0.mca", RandomBytes((1 << 20) + 5, 4));   // pieces
  root_.Write("servers/s/world/data/empty.dat", "");
  for (int i = 0; i < 30; ++i) {
    root_.Write("servers/s/world/playerdata/p" + std::to_string(i) + ".dat", Tags(500 + i * 97));
  }
  root_.Write("servers/s/world/session.lock", "lock");
  root_.Write("servers/s/world_nether/DIM-1/region/r.0.0.mca", Tags(1536 * 1024));
  const auto world = Hashes(Dir() / "world");
  const auto nether = Hashes(Dir() / "world_nether");

  auto file = m_->CreateBackup("S", "");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const fs::path zip = Backups() / *file;
  std::map<std::string, uint16_t> methods;
  for (const auto& e : ReadZip(zip)) methods[e.name] = e.method;
  EXPECT_EQ(methods.size(), 36u);  // no lock file
  EXPECT_EQ(methods["world/level.dat"], ZIP_CM_STORE);
  EXPECT_EQ(methods["world/region/r.1.0.mca"], ZIP_CM_STORE);
  EXPECT_EQ(methods["world/region/r.0.0.mca"], ZIP_CM_DEFLATE);
  EXPECT_EQ(methods["world/playerdata/p0.dat"], ZIP_CM_DEFLATE);
  EXPECT_EQ(methods["world_nether/DIM-1/region/r.0.0.mca"], ZIP_CM_DEFLATE);
  EXPECT_EQ(UnzipTest(zip), 0);

  // The world moves on, then the backup brings it back byte for byte.
  fs::remove_all(Dir() / "world/playerdata");
  root_.Write("servers/s/world/region/r.0.0.mca", "changed");
  root_.Write("servers/s/world/region/r.9.9.mca", "new");
  fs::remove_all(Dir() / "world_nether");
  auto skipped = m_->RestoreBackup("S", *file);
  ASSERT_TRUE(skipped.ok()) << skipped.error().message();
  EXPECT_EQ(*skipped, 0);
  EXPECT_EQ(Hashes(Dir() / "world"), world);
  EXPECT_EQ(Hashes(Dir() / "world_nether"), nether);
}

// ---- Hostile zips ----

// Gives an entry a Unix file type and mode (0120777: a symbolic link).
void SetUnixMode(const fs::path& path, const std::string& name, uint32_t mode) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), 0, &err);
  ASSERT_NE(z, nullptr);
  zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
  ASSERT_GE(idx, 0);
  ASSERT_EQ(zip_file_set_external_attributes(z, idx, 0, ZIP_OPSYS_UNIX, mode << 16), 0);
  ASSERT_EQ(zip_close(z), 0);
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// Rewrites the uncompressed size an entry declares, in its local and central headers.
void SetDeclaredSize(const fs::path& path, const std::string& name, uint32_t size) {
  std::string b = util::ReadFile(path).value();
  int patched = 0;
  using Header = std::tuple<const char*, size_t, size_t>;  // signature, name, size
  for (auto [sig, name_at, size_at] :
       {Header{"PK\x01\x02", 46, 24}, Header{"PK\x03\x04", 30, 22}}) {
    for (size_t at = b.find(sig); at != std::string::npos; at = b.find(sig, at + 4)) {
      if (b.compare(at + name_at, name.size(), name) == 0) {
        Put32(b, at + size_at, size);
        ++patched;
      }
    }
  }
  ASSERT_EQ(patched, 2);
  ASSERT_TRUE(util::WriteFile(path, b).ok());
}

TEST_F(BackupTest, RestoreRefusesHostileZipsAndLeavesTheWorld) {
  World();
  const auto before = testing::Tree(Dir());
  const std::string zeros(300 * 1024, '\0');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
    std::function<void(const fs::path&)> craft;
    std::string error;  // the message after "解压备份失败: "
  } cases[] = {
      {.name = "symbolic link",
       .entries = {{"world/level.dat", "new"}, {"world/region", "../../.."}},
       .craft = [](const fs::path& p) { SetUnixMode(p, "world/region", 0120777); },
       .error = "备份内含符号链接: world/region"},
      {.name = "absolute name",
       .entries = {{"world/level.dat", "new"}, {"/world/region/r.0.0.mca", "x"}},
       .error = "备份内含绝对路径: /world/region/r.0.0.mca"},
      {.name = "drive name",
       .entries = {{"C:\\world\\level.dat", "x"}},
       .error = "备份内含绝对路径: C:\\world\\level.dat"},
      {.name = "leaves the folder",
       .entries = {{"world/level.dat", "new"}, {"world/../../../evil", "x"}},
       .error = "备份内含非法路径: world/../../../evil"},
      {.name = "declares more than the data can hold",
       .entries = {{"world/level.dat", "new"}, {"world/huge.dat", zeros}},
       .craft = [](const fs::path& p) { SetDeclaredSize(p, "world/huge.dat", 0xF0000000u); },
       .error = "备份条目 world/huge.dat 的大小记录不可信，备份可能已损坏"},
      {.name = "holds more than it declares",
       .entries = {{"world/level.dat", "new"}, {"world/big.dat", zeros}},
       .craft = [](const fs::path& p) { SetDeclaredSize(p, "world/big.dat", 1000); },
       .error = "备份条目 world/big.dat 比它记录的大小更大，备份可能已损坏"},
  };
  int day = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = fmt::format("202401{:02}-000000.zip", day++);
    MakeZip(Backups() / file, c.entries);
    if (c.craft) c.craft(Backups() / file);
    auto r = m_->RestoreBackup("S", file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "解压备份失败: " + c.error);
    EXPECT_EQ(testing::Tree(Dir()), before);  // no staging folder left either
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
  EXPECT_EQ(Files().size(), std::size(cases));  // no safety backup was made
}

TEST(UnzipTo, RefusesAnExpansionBeyondTheRatioOrTheFreeSpace) {
  TempDir dir;
  // 70 MiB of zeros pack into about 70 KiB: more than a hundred times, past 64 MiB.
  MakeZip(dir / "bomb.zip", {{"world/zeros.dat", std::string(70 << 20, '\0')}});
  auto r = unzipTo(dir / "bomb.zip", dir / "dest", {"world"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("备份解压后有 70.0 MB，是压缩数据的 ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "dest"));

  MakeZip(dir / "b.zip", {{"world/level.dat", std::string(3000, 'x')}, {"world/a", "abc"}});
  r = unzipTo(dir / "b.zip", dir / "dest", {"world"}, {.free_bytes = 3002});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "磁盘空间不足：解压备份需要 2.9 KB，只剩 2.9 KB");
  EXPECT_FALSE(fs::exists(dir / "dest"));
  r = unzipTo(dir / "b.zip", dir / "dest", {"world"}, {.free_bytes = 3003});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->written, 2);
}

}  // namespace
}  // namespace th::inst
