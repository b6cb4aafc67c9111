// The backup operations through Registry.Do: making, listing, restoring and deleting
// world backups, a running fake server's hot backup and refused restore, the previews
// of proposals, and the deletion that only a person may run.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>

#include "catalog_fixture.h"
#include "procutil/console.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;

// A local caller from the "mcp" source; it is used beside kAssistant to show that backup deletion
// refuses both AI sources, not only the assistant.
const Caller kMCP{.Source = "mcp", .Actor = "MCP 客户端", .Local = true};

class BackupOps : public CatalogTest {
 protected:
  // Each server's backups sit in their own folder under root_/backups, named after the server.
  fs::path Backups(const std::string& name) { return root_ / "backups" / name; }
  // The world is only a level.dat holding a marker string, so after a restore, reading the file
  // back shows which backup was restored.
  void World(const fs::path& dir, std::string_view level) {
    fs::create_directories(dir / "world");
    ASSERT_TRUE(util::WriteFile(dir / "world/level.dat", level));
  }
  std::vector<std::string> Listed(const std::string& name) {
    std::vector<std::string> out;
    // The list op gives null, not an empty array, when there are no backups, so the is_array guard
    // turns that case into an empty vector.
    OrderedJson list = Value("instance.backups.list", R"({"inst":")" + name + R"("})");
    if (list.is_array()) {
      for (const auto& b : list) out.push_back(b["file"]);
    }
    return out;
  }
};

TEST_F(BackupOps, RestoreSaysHowManyFilesOutsideTheWorldsWereLeftOut) {
  fs::path dir = Server("alpha");
  World(dir, "now");
  Build();
  // A zip of the user's own with a whole server folder in it.
  fs::create_directories(Backups("alpha"));
  const fs::path zip = Backups("alpha") / "whole-server.zip";
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  // Three entries, each holding "then". Only world/level.dat is inside the world, so the other two
  // give the count of 2 in the reply, and plugins/ must not appear on disk.
  for (const char* name : {"world/level.dat", "instance.json", "plugins/x.jar"}) {
    ASSERT_GE(zip_file_add(z, name, zip_source_buffer(z, "then", 4, 0), 0), 0);
  }
  // libzip writes the entries only on zip_close, so the archive exists on disk only after this
  // returns 0.
  ASSERT_EQ(zip_close(z), 0);
  EXPECT_EQ(Value("instance.backup.restore", R"({"file":"whole-server.zip","inst":"alpha"})"),
            "已还原世界；备份里另有 2 个世界存档以外的文件没有还原");
  EXPECT_EQ(util::ReadFile(dir / "world/level.dat").value(), "then");
  EXPECT_FALSE(fs::exists(dir / "plugins"));
}

TEST_F(BackupOps, CreateListRestoreAndDelete) {
  fs::path dir = Server("alpha");
  World(dir, "first");
  Build();

  // No backups yet: the unfilled list.
  EXPECT_TRUE(Value("instance.backups.list", R"({"inst":"alpha"})").is_null());

  // Without a label the name is the time stamp alone.
  OrderedJson made = Value("instance.backup.create", R"({"inst":"alpha"})");
  ASSERT_TRUE(made.is_object());
  EXPECT_EQ(made.size(), 1u);
  const std::string plain = made["file"];
  // With no label the name is the time stamp alone: eight digits, a dash, six digits, then ".zip".
  EXPECT_TRUE(RE2::FullMatch(plain, R"(\d{8}-\d{6}\.zip)")) << plain;
  EXPECT_TRUE(fs::exists(Backups("alpha") / plain));

  World(dir, "second");
  const std::string labelled =
      Value("instance.backup.create", R"({"inst":"alpha","label":"a b/c"})")["file"];
  // The space and the slash in the label each become an underscore, so "a b/c" gives "a_b_c". The
  // pattern also accepts an optional numeric suffix before ".zip".
  EXPECT_TRUE(RE2::FullMatch(labelled, R"(\d{8}-\d{6}-a_b_c(_\d+)?\.zip)")) << labelled;

  OrderedJson list = Value("instance.backups.list", R"({"inst":"alpha"})");
  ASSERT_EQ(list.size(), 2u);
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  // OrderedJson keeps the order of members, so this checks both which keys each entry has and the
  // order they come in.
  EXPECT_EQ(keys, (std::vector<std::string>{"file", "sizeMb", "time"}));
  // The entries come in descending order of file name.
  EXPECT_GT(list[0]["file"].get<std::string>(), list[1]["file"].get<std::string>());

  // Restoring the first backup brings the first world back (after a safety backup).
  EXPECT_EQ(Value("instance.backup.restore", R"({"file":")" + plain + R"(","inst":"alpha"})"),
            "ok");
  EXPECT_EQ(util::ReadFile(dir / "world/level.dat").value(), "first");
  // The two backups made above plus the safety backup taken by the restore make 3.
  EXPECT_EQ(Listed("alpha").size(), 3u);

  EXPECT_EQ(Value("instance.backup.delete", R"({"file":")" + labelled + R"(","inst":"alpha"})"),
            "ok");
  EXPECT_FALSE(fs::exists(Backups("alpha") / labelled));
  // Deleting the labelled backup leaves the plain one and the safety backup: 2.
  EXPECT_EQ(Listed("alpha").size(), 2u);

  // The manager's messages pass through unchanged.
  ExpectFailures({
      {.op = "instance.backup.delete",
       .args = R"({"file":"notes.txt","inst":"alpha"})",
       .message = "非法备份文件名"},
      {.op = "instance.backup.restore",
       .args = R"({"file":"gone.zip","inst":"alpha"})",
       .message = "备份文件不存在: gone.zip"},
      // An unknown server is the manager's refusal too, without a code of its own.
      {.op = "instance.backup.create",
       .args = R"({"inst":"nope"})",
       .message = "服务器「nope」不存在",
       .code = 400},
      {.op = "instance.backups.list",
       .args = R"({"inst":"nope"})",
       .message = "服务器「nope」不存在",
       .code = 400},
      {.op = "instance.backup.delete",
       .args = R"({"file":"x.zip","inst":"nope"})",
       .message = "服务器「nope」不存在",
       .code = 400},
  });
}

// Binds a unix socket at `path` (as a program running in the world would) and closes it:
// the socket file stays.
void MakeSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL, so a path as long as the buffer is
  // refused before strncpy would cut it short.
  ASSERT_LT(path.string().size(), sizeof addr.sun_path);
  // Copying at most size-1 bytes keeps the last byte of the zeroed addr as NUL.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file in the world. Closing the descriptor leaves the file there for
  // the backup to meet.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(BackupOps, TheReplyNamesWhatTheBackupLeftOut) {
  const std::string links = "备份没有包含世界里的链接（链接和它指向的内容都不在备份里）：";
  const std::string specials =
      "备份没有包含世界里的特殊文件（管道、套接字和设备文件都不在备份里）：";
  struct Case {
    std::string server;
    bool link, fifo, socket;
    // When both kinds are present, the links part comes first and the two parts are joined with
    // "；". Several names of one kind are joined with "、".
    std::string note;  // empty: the reply has none
  } cases[] = {
      {.server = "links", .link = true, .note = links + "world/region"},
      {.server = "specials",
       .fifo = true,
       .socket = true,
       .note = specials + "world/game.sock、world/rcon.fifo"},
      {.server = "both",
       .link = true,
       .fifo = true,
       .note = links + "world/region；" + specials + "world/rcon.fifo"},
      {.server = "plain"},
  };
  // The link target lies outside every server folder.
  fs::create_directories(root_ / "ssd/region");
  for (const auto& c : cases) {
    fs::path dir = Server(c.server);
    World(dir, "w");
    if (c.link) fs::create_directory_symlink(root_ / "ssd/region", dir / "world/region");
    if (c.fifo) ASSERT_EQ(::mkfifo((dir / "world/rcon.fifo").c_str(), 0600), 0);
    if (c.socket) MakeSocket(dir / "world/game.sock");
  }
  // Build runs once, after all four servers and their special files exist.
  Build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    OrderedJson made = Value("instance.backup.create", R"({"inst":")" + c.server + R"("})");
    ASSERT_TRUE(made.is_object());
    if (c.note.empty()) {
      EXPECT_FALSE(made.contains("note"));
    } else {
      EXPECT_EQ(made["note"], c.note);
    }
    // Only the regular file is in the backup.
    int err = 0;
    zip_t* z =
        zip_open((Backups(c.server) / made["file"].get<std::string>()).c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(z, nullptr);
    // Whatever the case, the archive has exactly one entry. The link, the fifo and the socket are
    // all left out, and so is the content behind the link.
    EXPECT_EQ(zip_get_num_entries(z, 0), 1);
    EXPECT_STREQ(zip_get_name(z, 0, 0), "world/level.dat");
    zip_discard(z);
  }
}

TEST_F(BackupOps, ServerWithoutWorldHasNothingToBackUp) {
  Server("alpha");
  Build();
  DoResult r = Do("instance.backup.create", R"({"inst":"alpha","label":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "还没有世界存档。服务器可能还没启动过。");
  // Passes whether no backups folder was made or the folder is empty.
  EXPECT_FALSE(fs::exists(Backups("alpha")) && !fs::is_empty(Backups("alpha")));
}

TEST_F(BackupOps, ProposalsOfTheAssistantAndTheHumanOnlyDeletion) {
  fs::path dir = Server("alpha");
  World(dir, "w");
  Build();
  // Made without the assistant caller, so a real backup file exists for the restore preview and
  // the delete below.
  const std::string file = Value("instance.backup.create", R"({"inst":"alpha"})")["file"];

  // For the assistant, the op succeeds by returning a proposal instead of acting.
  DoResult create = Do("instance.backup.create", R"({"inst":"alpha"})", kAssistant);
  ASSERT_TRUE(create.ok()) << create.err->message();
  ASSERT_TRUE(create.proposal);
  EXPECT_EQ(create.proposal->Title, "立即备份");
  EXPECT_EQ(create.proposal->Plan.Summary, "立即备份「alpha」的世界");
  EXPECT_EQ(create.proposal->Plan.Warning, "");

  DoResult restore =
      Do("instance.backup.restore", R"({"file":")" + file + R"(","inst":"alpha"})", kAssistant);
  ASSERT_TRUE(restore.ok()) << restore.err->message();
  ASSERT_TRUE(restore.proposal);
  EXPECT_EQ(restore.proposal->Level, Level::D);
  EXPECT_EQ(restore.proposal->Plan.Summary, "把「alpha」的世界还原到备份 " + file);
  EXPECT_EQ(restore.proposal->Plan.Warning, "当前世界会被备份覆盖（还原前会自动再备份一次）");
  // The plan's precondition facts record the server's current state, "stopped".
  EXPECT_EQ(restore.proposal->Plan.Pre, (Facts{{"服务器状态", "stopped"}}));

  // Previews of an unknown server are 404, and no proposal is filed.
  for (const char* op : {"instance.backup.create", "instance.backup.restore"}) {
    SCOPED_TRACE(op);
    DoResult r = Do(op, R"({"file":"x.zip","inst":"nope"})", kAssistant);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(*r.err), 404);
  }
  // Only the create and restore previews of alpha were filed; the two 404 previews added nothing.
  EXPECT_EQ(reg_->Pending("").size(), 2u);

  // Only a person deletes a backup: AI callers are refused outright.
  const std::string del = R"({"file":")" + file + R"(","inst":"alpha"})";
  for (const Caller* c : {&kAssistant, &kMCP}) {
    SCOPED_TRACE(c->Source);
    // Both AI sources get 403 and no proposal, so nothing is left for a person to approve.
    DoResult r = Do("instance.backup.delete", del, *c);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.proposal);
    EXPECT_EQ(CodeOf(*r.err), 403);
    EXPECT_EQ(r.err->message(), "「删除备份」只能由人操作，AI 不能调用");
  }
  EXPECT_TRUE(fs::exists(Backups("alpha") / file));
  // The LAN caller counts as a person, so the same arguments now delete the file.
  EXPECT_EQ(Value("instance.backup.delete", del, kLAN), "ok");
  EXPECT_FALSE(fs::exists(Backups("alpha") / file));
}

TEST_F(BackupOps, RunningServerGetsAHotBackupButNoRestore) {
  fs::path dir = FakeServer("alpha");
  World(dir, "w");
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));

  // A backup made while the server runs still yields a file.
  const std::string file = Value("instance.backup.create", R"({"inst":"alpha"})")["file"];
  EXPECT_TRUE(fs::exists(Backups("alpha") / file));
  bool resumed = false;
  // The console line shows that the hot backup finished and auto-save was turned back on.
  for (const auto& l : Inst("alpha")->Console->Lines()) {
    resumed = resumed || l == "[Tarnhold] 热备份完成，已恢复自动保存";
  }
  EXPECT_TRUE(resumed);

  DoResult r = Do("instance.backup.restore", R"({"file":")" + file + R"(","inst":"alpha"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "请先停止服务器再还原备份");
  // The refused restore left the running world untouched.
  EXPECT_EQ(util::ReadFile(dir / "world/level.dat").value(), "w");

  // Stops the fake server and waits for "stopped" before the test ends.
  EXPECT_EQ(Value("instance.kill", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
