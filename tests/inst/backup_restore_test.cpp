// Backups made and restored whole, and restores of hostile zips.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <functional>
#include <iterator>
#include <optional>
#include <tuple>

#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "util/crypto.h"
#include "util/thread_start.h"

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
int UnzipTest(const fs::path& zip) { return testing::ExitCodeOf({"unzip", "-tq", zip.string()}); }

TEST_F(BackupTest, RoundTripOfStoredAndDeflatedEntries) {
  root_.Write("servers/s/world/level.dat", RandomBytes(900, 1));                   // stored
  root_.Write("servers/s/world/region/r.0.0.mca", Region(700, 2));                 // pieces
  root_.Write("servers/s/world/region/r.1.0.mca", RandomBytes(400 << 10, 3));      // stored
  root_.Write("servers/s/world/region/r.2.0.mca", RandomBytes((1 << 20) + 5, 4));  // pieces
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

// A world on another disk, linked from the server folder.
// At the system's task limit a restore goes on with the threads it gets; when that is too
// few for the safety backup before it, it fails with the system's reason and leaves the
// world as it was. Either way the process goes on, and a restore with threads to be had
// succeeds.
TEST_F(BackupTest, ARestoreAtTheThreadLimitLeavesTheWorldOrRestoresItWhole) {
  root_.Write("servers/s/world/level.dat", "saved");
  root_.Write("servers/s/world/region/r.0.0.mca", Region(300, 5));
  for (int i = 0; i < 30; ++i) {
    root_.Write("servers/s/world/playerdata/p" + std::to_string(i) + ".dat", Tags(700 + i));
  }
  const auto saved = Hashes(Dir() / "world");
  auto file = m_->CreateBackup("S", "");
  ASSERT_TRUE(file.ok()) << file.error().message();
  const auto Change = [&] {
    root_.Write("servers/s/world/level.dat", "played on");
    root_.Write("servers/s/world/region/r.9.9.mca", Tags(5000));
  };
  for (int allowed : {0, 1, 2, 4}) {
    SCOPED_TRACE(allowed);
    Change();
    const auto changed = Hashes(Dir() / "world");
    const auto backups = Files();
    clock_.Advance(1s);
    std::optional<Result<int>> restored;
    int refused = 0;
    {
      util::ThreadStartFailure failure(allowed);
      restored = m_->RestoreBackup("S", *file);
      refused = failure.refused();
    }
    EXPECT_GT(refused, 0);
    if (allowed == 0) ASSERT_FALSE(restored->ok());  // not even the safety backup's reader
    if (!restored->ok()) {
      EXPECT_NE(restored->error().message().find(util::ThreadStartError().message()),
                std::string::npos)
          << restored->error().message();
      EXPECT_EQ(Hashes(Dir() / "world"), changed);
      EXPECT_EQ(Files(), backups);
    } else {
      EXPECT_EQ(Hashes(Dir() / "world"), saved);
    }
    Change();
    clock_.Advance(1s);
    auto again = m_->RestoreBackup("S", *file);
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(Hashes(Dir() / "world"), saved);
  }
  // Nothing unfinished stays: no staging folder, no part of a safety backup.
  for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.ends_with(".part") || name.find(".tmp-") != std::string::npos) << name;
  }
}

TEST_F(BackupTest, RestoreIntoALinkedWorldRestoresWhereTheLinkPointsAndKeepsIt) {
  const fs::path disk = root_ / "disk";
  root_.Write("disk/world/level.dat", "level-1");
  root_.Write("disk/world/region/r.0.0.mca", Region(10, 1));
  root_.Write("servers/s/world_nether/DIM-1/n.dat", "nether");
  fs::create_directory_symlink(disk / "world", Dir() / "world");
  const auto before = Hashes(disk / "world");
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();

  // Griefed: through the link, as the server writes.
  root_.Write("servers/s/world/level.dat", "griefed");
  root_.Write("servers/s/world/region/r.5.5.mca", "griefed");
  clock_.Advance(std::chrono::seconds(1));
  auto restored = m_->RestoreBackup("S", *made);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(*restored, 0);
  ASSERT_TRUE(fs::is_symlink(Dir() / "world"));
  EXPECT_EQ(fs::read_symlink(Dir() / "world"), disk / "world");
  EXPECT_EQ(Hashes(disk / "world"), before);
  EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
  ASSERT_TRUE(OldWorldsRemoved());
  // Nothing is left beside the world on its disk; the safety backup holds the griefed one.
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator()), 1);
  std::map<std::string, std::string> saved;
  for (const auto& e : ReadZip(Backups() / (Stamp() + "-还原前自动.zip"))) saved[e.name] = e.data;
  EXPECT_EQ(saved["world/level.dat"], "griefed");

  // A backup without that world leaves the link leading to an empty folder.
  MakeZip(Backups() / "20200101-000000.zip", {{"world_nether/DIM-1/n.dat", "old nether"}});
  restored = m_->RestoreBackup("S", "20200101-000000.zip");
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  ASSERT_TRUE(fs::is_symlink(Dir() / "world"));
  EXPECT_TRUE(fs::is_directory(disk / "world"));
  EXPECT_TRUE(fs::is_empty(disk / "world"));
  EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "old nether");
  ASSERT_TRUE(OldWorldsRemoved());
  EXPECT_EQ(std::distance(fs::directory_iterator(disk), fs::directory_iterator()), 1);
}

TEST_F(BackupTest, RestoreRefusesALinkedWorldItCannotRestoreInPlace) {
  root_.Write("servers/s/world_nether/DIM-1/n.dat", "nether");
  MakeZip(Backups() / "20240101-000000.zip",
          {{"world/level.dat", "restored"}, {"world_nether/DIM-1/n.dat", "restored"}});
  struct Case {
    std::string name;
    fs::path target;
    std::string error;
  } cases[] = {
      {.name = "target missing (disk not mounted)",
       .target = root_ / "disk/world",
       .error = "世界文件夹 world 是指向 " + (root_ / "disk/world").string() +
                " 的链接，但那里没有文件夹（所在的磁盘没有挂上？），无法还原。"
                "请先让链接指向世界所在的文件夹，或删掉这个链接后再还原"},
      {.name = "target holds the server folder",
       .target = "..",
       .error = "世界文件夹 world 链接到 ..，它包含服务器文件夹本身，无法还原"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory_symlink(c.target, Dir() / "world");
    auto r = m_->RestoreBackup("S", "20240101-000000.zip");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(fs::is_symlink(Dir() / "world"));
    EXPECT_EQ(fs::read_symlink(Dir() / "world"), c.target);
    EXPECT_EQ(root_.Read("servers/s/world_nether/DIM-1/n.dat"), "nether");
    EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});  // no safety backup
    EXPECT_FALSE(fs::exists(Dir() / ".tarnhold") && !fs::is_empty(Dir() / ".tarnhold"));
    fs::remove(Dir() / "world");
  }
}

// Backups of every kind of file, read back by libzip (which checks each CRC-32) and by
// the Info-ZIP tool.
TEST(ZipDirs, EveryKindOfFileOpensWithLibzipAndUnzip) {
  TempDir dir;
  const std::map<std::string, std::string> files = {
      {"world/random.dat", RandomBytes(300000, 1)},  // whole, stored
      {"world/text.dat", Tags(300000)},              // whole, libdeflate
      {"world/empty.dat", ""},                       // stored
      {"world/region/r.0.0.mca", Region(600, 2)},    // whole, libdeflate
      // Beyond a whole file: pieces, of which the random ones are stored blocks.
      {"world/region/r.1.0.mca", Tags(3 << 20) + RandomBytes(4 << 20, 3) + Region(600, 4)},
  };
  for (const auto& [name, data] : files) dir.Write(name, data);
  ASSERT_TRUE(zipDirs(dir.path(), {"world"}, dir / "b.zip").ok());
  EXPECT_EQ(UnzipTest(dir / "b.zip"), 0);

  int err = 0;
  zip_t* z = zip_open((dir / "b.zip").c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_NE(z, nullptr) << err;
  ASSERT_EQ(zip_get_num_entries(z, 0), static_cast<zip_int64_t>(files.size()));
  for (const auto& [name, data] : files) {
    SCOPED_TRACE(name);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(z, name.c_str(), 0, &st), 0);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(st.crc, crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                            static_cast<uInt>(data.size())));
    EXPECT_EQ(st.comp_method,
              name == "world/random.dat" || data.empty() ? ZIP_CM_STORE : ZIP_CM_DEFLATE);
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    ASSERT_NE(f, nullptr);
    std::string back(data.size() + 1, '\0');
    EXPECT_EQ(zip_fread(f, back.data(), back.size()), static_cast<zip_int64_t>(data.size()));
    back.resize(data.size());
    EXPECT_TRUE(back == data);
    zip_fclose(f);
  }
  zip_discard(z);
}

// Extraction runs on several threads: every file is written whole, whatever its size.
TEST(UnzipTo, ExtractsEveryEntryWhole) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 60; ++i) {
    const std::string name = fmt::format("world/{}/f{}.dat", i % 7, i);
    entries.emplace_back(name, i % 3 == 0   ? RandomBytes(1000 + i * 9000, i)
                               : i % 3 == 1 ? Tags(i * 40000)
                                            : std::string());
  }
  entries.emplace_back("world/region/r.0.0.mca", Region(900, 9));
  entries.emplace_back("other/skipped.dat", "x");
  MakeZip(dir / "b.zip", entries);
  auto r = unzipTo(dir / "b.zip", dir / "dest", {"world"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->written, 61);
  EXPECT_EQ(r->skipped, 1);
  std::map<std::string, std::string> want;
  for (const auto& [name, data] : entries) {
    if (name.starts_with("world/")) want[name] = data;
  }
  std::map<std::string, std::string> got;
  for (const auto& [name, data] : testing::Tree(dir / "dest")) got[name] = data;
  EXPECT_TRUE(got == want);
  EXPECT_EQ(got.size(), want.size());
}

TEST_F(BackupTest, RestoreOfACorruptEntryAmongManyFailsAndLeavesTheWorld) {
  World();
  const auto before = testing::Tree(Dir());
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 40; ++i)
    entries.emplace_back(fmt::format("world/f{}.dat", i), Tags(20000 + i));
  entries.emplace_back("world/bad.dat", Tags(200000));
  for (int i = 40; i < 80; ++i)
    entries.emplace_back(fmt::format("world/f{}.dat", i), Tags(20000 + i));
  const fs::path zip = Backups() / "20240101-000000.zip";
  MakeZip(zip, entries);
  // A byte in the middle of bad.dat's data turned over.
  std::string b = util::ReadFile(zip).value();
  size_t at = std::string::npos;
  for (size_t h = b.find("PK\x03\x04"); h != std::string::npos; h = b.find("PK\x03\x04", h + 4)) {
    const uint16_t name_len = testing::U16(b, h + 26), extra_len = testing::U16(b, h + 28);
    if (b.compare(h + 30, name_len, "world/bad.dat") == 0) at = h + 30 + name_len + extra_len + 300;
  }
  ASSERT_NE(at, std::string::npos);
  b[at] = static_cast<char>(b[at] ^ 0x5A);
  ASSERT_TRUE(util::WriteFile(zip, b).ok());

  auto r = m_->RestoreBackup("S", "20240101-000000.zip");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("解压备份失败: 读取备份条目 world/bad.dat 失败: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(testing::Tree(Dir()), before);  // no staging folder left either
  EXPECT_EQ(Files(), std::vector<std::string>{"20240101-000000.zip"});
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

// Gives the local header of entry `name` the name `local` (of the same length) instead.
void SetLocalName(const fs::path& path, const std::string& name, const std::string& local) {
  ASSERT_EQ(name.size(), local.size());
  std::string b = util::ReadFile(path).value();
  int patched = 0;
  for (size_t at = b.find("PK\x03\x04"); at != std::string::npos;
       at = b.find("PK\x03\x04", at + 4)) {
    if (b.compare(at + 30, name.size(), name) == 0) {
      b.replace(at + 30, name.size(), local);
      ++patched;
    }
  }
  ASSERT_EQ(patched, 1);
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
      {.name = "symbolic link named like a folder",
       .entries = {{"world/level.dat", "new"}, {"world/region/", "../../.."}},
       .craft = [](const fs::path& p) { SetUnixMode(p, "world/region/", 0120777); },
       .error = "备份内含符号链接: world/region/"},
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
      {.name = "local header names another path",
       .entries = {{"world/level.dat", "new"}, {"world/region/r.0.0.mca", "x"}},
       // Other tools would write its data outside the server folder.
       .craft =
           [](const fs::path& p) {
             SetLocalName(p, "world/region/r.0.0.mca", "../../../evil/r0.0.mca");
           },
       .error = "备份条目 world/region/r.0.0.mca 的本地记录里写的是另一个名字，"
                "备份可能已损坏或被改动过"},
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

}  // namespace
}  // namespace th::inst
