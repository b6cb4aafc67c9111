// Making a backup of what a user's server folder may hold: names that are not UTF-8,
// links inside a world, a level name outside the server folder, a backups folder that
// cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "inst/backup.h"
#include "inst/backup_fixture.h"
#include "inst/manager.h"
#include "platform/usable_cpus.h"
#include "procutil/console.h"
#include "util/files.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::inst {
namespace {

using testing::BackupTest;
using testing::ReadZip;
using testing::U16;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The general purpose flags of each entry's central-directory record, by name.
std::map<std::string, uint16_t> NameFlags(const fs::path& zip) {
  const std::string bytes = util::ReadFile(zip).value();
  std::map<std::string, uint16_t> out;
  for (size_t at = bytes.find("PK\x01\x02"); at != std::string::npos;
       at = bytes.find("PK\x01\x02", at + 4)) {
    out[bytes.substr(at + 46, U16(bytes, at + 28))] = U16(bytes, at + 8);
  }
  return out;
}

constexpr uint16_t kUtf8Flag = 1 << 11;

// A world unpacked from an archive made on a GBK system holds names that are not UTF-8:
// they are stored as their bytes, and a restore brings them back byte for byte.
TEST_F(BackupTest, NamesThatAreNotUtf8AreKeptAsTheirBytes) {
  World();
  const std::string gbk = "world/bad\xff\xfename.dat";
  root_.Write("servers/s/" + gbk, "from a GBK archive");
  root_.Write("servers/s/world/中文.dat", "utf-8");
  auto made = m_->CreateBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();

  const auto flags = NameFlags(Backups() / *made);
  ASSERT_TRUE(flags.contains(gbk));
  EXPECT_EQ(flags.at(gbk) & kUtf8Flag, 0);
  EXPECT_EQ(flags.at("world/中文.dat") & kUtf8Flag, kUtf8Flag);  // as before
  EXPECT_EQ(flags.at("world/level.dat") & kUtf8Flag, 0);

  // The restore's own safety backup holds the name too, and the file comes back.
  root_.Write("servers/s/" + gbk, "changed since");
  clock_.Advance(1s);
  auto restored = m_->RestoreBackup("S", *made);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(root_.Read("servers/s/" + gbk), "from a GBK archive");
  EXPECT_EQ(root_.Read("servers/s/world/中文.dat"), "utf-8");
}

// A world whose heavy folder was moved to another disk behind a link: the backup holds
// neither the link nor what it points to, and says so in its reply and the console. So
// with a pipe a program left in the world.
TEST_F(BackupTest, LinksAndPipesInsideTheWorldsAreNamedAsLeftOut) {
  World();
  root_.Write("ssd/region/r.1.0.mca", "elsewhere");
  fs::create_directory_symlink(root_ / "ssd/region", Dir() / "world/region2");
  fs::create_symlink("level.dat", Dir() / "world/level.link");
  ASSERT_EQ(::mkfifo((Dir() / "world_nether/DIM-1/cmd.fifo").c_str(), 0600), 0);
  auto made = m_->MakeBackup("S", "");
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->links, (std::vector<std::string>{"world/level.link", "world/region2"}));
  EXPECT_EQ(made->specials, std::vector<std::string>{"world_nether/DIM-1/cmd.fifo"});
  EXPECT_EQ(ReadZip(Backups() / made->file).size(), 3u);
  EXPECT_EQ(m_->Get("S").value()->Console->Lines().back(),
            "[Tarnhold] 备份没有包含世界里的链接（链接和它指向的内容都不在备份里）："
            "world/level.link、world/region2；"
            "备份没有包含世界里的特殊文件（管道、套接字和设备文件都不在备份里）："
            "world_nether/DIM-1/cmd.fifo");

  // Without them nothing is said.
  fs::remove(Dir() / "world/region2");
  fs::remove(Dir() / "world/level.link");
  fs::remove(Dir() / "world_nether/DIM-1/cmd.fifo");
  clock_.Advance(1s);
  auto plain = m_->MakeBackup("S", "");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_TRUE(plain->links.empty());
  EXPECT_TRUE(plain->specials.empty());
  EXPECT_EQ(leftOutNote(*plain), "");
}

TEST(LinksNote, NamesTheFirstFiveAndCountsTheRest) {
  std::vector<std::string> links;
  for (int i = 1; i <= 7; ++i) links.push_back("world/l" + std::to_string(i));
  EXPECT_EQ(linksNote(links),
            "备份没有包含世界里的链接（链接和它指向的内容都不在备份里）："
            "world/l1、world/l2、world/l3、world/l4、world/l5 等 7 个");
  links.resize(1);
  EXPECT_EQ(linksNote(links),
            "备份没有包含世界里的链接（链接和它指向的内容都不在备份里）：world/l1");
}

// The game plays the world its level name names; when the backup would not read that
// one, it says so instead of backing up "world/" (stale, or missing) as done.
TEST_F(BackupTest, ALevelNameOutsideTheServerFolderFailsTheBackup) {
  const std::string outside =
      "没有备份：server.properties 里的 level-name「{}」指到了服务器文件夹外面（或不是能用的"
      "文件夹名），备份只读服务器文件夹里的世界。请把世界放进服务器文件夹，再改好 level-name";
  struct Case {
    std::string props;
    bool stale_world;   // a "world/" from before beside it
    std::string error;  // empty: the backup is made
  } cases[] = {
      {.props = "level-name=../lvworld\n",
       .stale_world = true,
       .error = fmt::format(fmt::runtime(outside), "../lvworld")},
      {.props = "level-name=../lvworld\n",
       .stale_world = false,
       .error = fmt::format(fmt::runtime(outside), "../lvworld")},
      {.props = "level-name=/srv/mc/world\n",
       .stale_world = true,
       .error = fmt::format(fmt::runtime(outside), "/srv/mc/world")},
      {.props = "level-name=\n", .stale_world = true, .error = ""},
      {.props = "motd=x\n", .stale_world = true, .error = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props + (c.stale_world ? " stale" : ""));
    fs::remove_all(Dir() / "world");
    fs::remove_all(Backups());
    root_.Write("lvworld/level.dat", "the world the game plays");
    if (c.stale_world) root_.Write("servers/s/world/level.dat", "stale");
    root_.Write("servers/s/server.properties", c.props);
    auto made = m_->CreateBackup("S", "");
    if (c.error.empty()) {
      ASSERT_TRUE(made.ok()) << made.error().message();
      continue;
    }
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.error);
    EXPECT_TRUE(Files().empty());
  }
}

// Every file below `dir` whose name marks it unfinished (".part", a temporary beside it).
std::vector<std::string> Unfinished(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".part") || name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

// At the system's task limit a backup goes on with the threads it gets; with none at all
// it fails with the system's reason and leaves no file behind. Either way the process
// goes on, and the next backup with threads to be had is made.
TEST_F(BackupTest, ABackupAtTheThreadLimitFailsCleanlyOrGoesOnWithWhatItGot) {
  World();
  for (int i = 0; i < 40; ++i) {
    root_.Write("servers/s/world/region/r." + std::to_string(i) + ".mca",
                testing::Tags(20000 + i * 3000));
  }
  struct Case {
    int allowed;
    bool made;
  } cases[] = {{0, false}, {1, true}, {2, true}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed);
    clock_.Advance(1s);
    const auto before = Files();
    std::optional<Result<std::string>> made;
    int refused = 0;
    {
      util::ThreadStartFailure failure(c.allowed);
      made = m_->CreateBackup("S", "");
      refused = failure.refused();
    }
    // The pipe asks for a reader and a worker per usable CPU.
    if (c.allowed <= platform::UsableCpus()) EXPECT_GT(refused, 0);
    EXPECT_TRUE(Unfinished(root_.path()).empty()) << util::Join(Unfinished(root_.path()), " ");
    if (!c.made) {
      ASSERT_FALSE(made->ok());
      EXPECT_EQ(made->error().message(), "压缩备份失败: " + util::ThreadStartError().message());
      EXPECT_EQ(Files(), before);
    } else {
      ASSERT_TRUE(made->ok()) << made->error().message();
      EXPECT_EQ(ReadZip(Backups() / **made).size(), 43u);
    }
    clock_.Advance(1s);
    auto next = m_->CreateBackup("S", "");
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(ReadZip(Backups() / *next).size(), 43u);
  }
}

void BackupsDir(const fs::path& dir) {
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& c) {
                c.backupsDir = dir.string();
                return Ok();
              }).ok());
}

TEST_F(BackupTest, ABackupsFolderThatCannotBeMadeIsReportedWithItsCause) {
  World();
  root_.Write("blocked", "a file where the backups folder would go");
  BackupsDir(root_ / "blocked/deeper");
  auto made = m_->CreateBackup("S", "");
  ASSERT_FALSE(made.ok());
  const std::string folder = (root_ / "blocked/deeper/S").string();
  const std::string prefix = "没能创建备份文件夹 " + folder + "：";
  EXPECT_TRUE(made.error().message().starts_with(prefix)) << made.error().message();
  EXPECT_GT(made.error().message().size(), prefix.size());
}

// Only a name that exists is taken: any other failure to make the backup's file is
// reported with its cause instead of trying a thousand names.
TEST_F(BackupTest, ABackupFileThatCannotBeMadeIsReportedWithItsCause) {
  World();
  // A folder whose path leaves no room for a backup's file name: the folder can be made
  // (4,070 bytes with the server's name), a file in it cannot (past 4,095).
  constexpr size_t kLength = 4068;
  fs::path deep = root_.path();
  while (kLength - deep.string().size() > 202) deep /= std::string(200, 'd');
  deep /= std::string(kLength - deep.string().size() - 1, 'e');
  BackupsDir(deep);
  const std::string label = "abcdefghijklmnopqrst";
  auto made = m_->CreateBackup("S", label);
  ASSERT_FALSE(made.ok());
  const fs::path part = deep / "S" / (Stamp() + "-" + label + ".zip.part");
  EXPECT_EQ(made.error().message(), "没能创建备份文件 " + part.string() + "：文件名太长");
}

}  // namespace
}  // namespace th::inst
