// The player operations through Registry.Do: list files of a stopped server, the game's
// commands on a running fake server, and the previews AI callers' proposals get.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "inst/players.h"
#include "procutil/console.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kUI;
using namespace std::chrono_literals;

class PlayerOps : public CatalogTest {
 protected:
  // Returns null JSON when the file cannot be read, so a missing list file compares unequal to any
  // expected array.
  OrderedJson ReadList(const fs::path& dir, const char* file) {
    auto text = util::ReadFile(dir / file);
    if (!text) return nullptr;
    return OrderedJson::parse(*text);
  }
};

// Only operations under the two prefixes are collected, in registry order, and they must match the
// table exactly. The order is one read at level R, then the two whitelist writes at W, then five
// writes at D.
TEST_F(PlayerOps, RegistersTheReadAndTheSevenWritesInOrder) {
  Build();
  struct Row {
    std::string name, title;
    Level level;
  };
  const std::vector<Row> want = {
      {"instance.players.get", "查看玩家名单", Level::R},
      {"instance.whitelist.add", "加入白名单", Level::W},
      {"instance.whitelist.remove", "移出白名单", Level::W},
      {"instance.players.op", "设为管理员", Level::D},
      {"instance.players.deop", "取消管理员", Level::D},
      {"instance.players.kick", "踢出玩家", Level::D},
      {"instance.players.ban", "封禁玩家", Level::D},
      {"instance.players.pardon", "解除封禁", Level::D},
  };
  std::vector<std::string> names;
  for (const auto& op : reg_->List()) {
    if (op->Name.starts_with("instance.players.") || op->Name.starts_with("instance.whitelist.")) {
      names.push_back(op->Name);
    }
  }
  std::vector<std::string> want_names;
  for (const auto& r : want) want_names.push_back(r.name);
  EXPECT_EQ(names, want_names);
  for (const auto& r : want) {
    SCOPED_TRACE(r.name);
    auto op = reg_->Op(r.name);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->Title, r.title);
    EXPECT_EQ(op->Level, r.level);
    // None of the eight may be local-only, in-game or left out of the log.
    EXPECT_FALSE(op->LocalOnly || op->InGame || op->NoLog);
    // The read has no player parameter and no shared description, so the write checks are skipped
    // for it.
    if (r.level == Level::R) continue;
    EXPECT_EQ(op->Desc, "服务器运行中走控制台命令；停止时直接改名单文件（踢人要求运行中）。");
    // required is compared as dumped JSON, which fixes both its members and their order: inst,
    // then player.
    EXPECT_EQ(util::Dump(ToJSON(*op->Params)["required"]), R"(["inst","player"])");
    EXPECT_EQ(op->Params->Properties.at("player").Description, "玩家名，1–16 位字母、数字、下划线");
  }
}

// On a stopped server, each write edits the matching JSON list file directly. The reverse writes
// then bring every list back to empty.
TEST_F(PlayerOps, StoppedServerEditsTheListFiles) {
  fs::path dir = Server("alpha");
  Build();
  // Whitelist entries must carry the offline-mode UUID derived from the name, so the expected file
  // is built from it.
  const std::string steve = inst::offlineUUID("Steve");
  const std::string args = R"({"inst":"alpha","player":"Steve"})";

  // A folder without list files: no one anywhere, four arrays.
  EXPECT_EQ(util::Dump(Value("instance.players.get", R"({"inst":"alpha"})")),
            R"({"online":[],"whitelist":[],"ops":[],"banned":[]})");

  for (const char* op : {"instance.whitelist.add", "instance.players.op", "instance.players.ban"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Value(op, args), "ok");
  }
  EXPECT_EQ(ReadList(dir, "whitelist.json"),
            (OrderedJson::parse(R"([{"uuid":")" + steve + R"(","name":"Steve"}])")));
  // An op entry is written with level 4, and a ban carries a fixed source string.
  EXPECT_EQ(ReadList(dir, "ops.json")[0]["level"], 4);
  EXPECT_EQ(ReadList(dir, "banned-players.json")[0]["source"], "Tarnhold");

  // get reads the three files back as name and uuid pairs for Steve, while online stays empty
  // because the server is stopped.
  OrderedJson lists = Value("instance.players.get", R"({"inst":"alpha"})");
  OrderedJson entry = {{"name", "Steve"}, {"uuid", steve}};
  EXPECT_EQ(lists["whitelist"], OrderedJson::array({entry}));
  EXPECT_EQ(lists["ops"], OrderedJson::array({entry}));
  EXPECT_EQ(lists["banned"], OrderedJson::array({entry}));

  // The reverse operations remove Steve by name, after which get again shows four empty arrays.
  for (const char* op :
       {"instance.whitelist.remove", "instance.players.deop", "instance.players.pardon"}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(Value(op, args), "ok");
  }
  EXPECT_EQ(util::Dump(Value("instance.players.get", R"({"inst":"alpha"})")),
            R"({"online":[],"whitelist":[],"ops":[],"banned":[]})");
}

TEST_F(PlayerOps, RefusalsCarryTheManagersMessages) {
  fs::path dir = Server("alpha");
  Build();
  // Kick of a valid name fails because the server is stopped, yet kick of bad-name fails with the
  // name message, so the name check runs before the running check. Both a hyphen and a
  // 17-character name are rejected.
  ExpectFailures({
      {.op = "instance.players.kick",
       .args = R"({"inst":"alpha","player":"Steve"})",
       .message = "踢出玩家需要服务器运行中"},
      {.op = "instance.whitelist.add",
       .args = R"({"inst":"alpha","player":"bad-name"})",
       .message = "玩家名不合法（1~16 位字母数字下划线）"},
      {.op = "instance.players.kick",
       .args = R"({"inst":"alpha","player":"bad-name"})",
       .message = "玩家名不合法（1~16 位字母数字下划线）"},
      {.op = "instance.players.ban",
       .args = R"({"inst":"alpha","player":"abcdefghijklmnopq"})",
       .message = "玩家名不合法（1~16 位字母数字下划线）"},
      // The runs pass the manager's refusal of an unknown server on without a code.
      {.op = "instance.players.op",
       .args = R"({"inst":"nope","player":"Steve"})",
       .message = "服务器「nope」不存在",
       .code = 400},
      {.op = "instance.players.get",
       .args = R"({"inst":"nope"})",
       .message = "服务器「nope」不存在",
       .code = 400},
  });
  // Nothing was written for any of them.
  EXPECT_FALSE(fs::exists(dir / "whitelist.json"));
  EXPECT_FALSE(fs::exists(dir / "banned-players.json"));
  // The player argument is required.
  EXPECT_FALSE(Do("instance.players.op", R"({"inst":"alpha"})").ok());
}

// For the assistant, every write becomes a proposal whose only Pre fact is the server status, with
// no warning.
TEST_F(PlayerOps, PreviewsNameThePlayerAndTheServer) {
  Server("alpha");
  Build();
  struct Case {
    std::string op, summary;
  } cases[] = {
      {"instance.whitelist.add", "把 Steve 加进「alpha」的白名单"},
      {"instance.whitelist.remove", "把 Steve 移出「alpha」的白名单"},
      {"instance.players.op", "把 Steve 设为「alpha」的管理员（op）"},
      {"instance.players.deop", "取消 Steve 在「alpha」的管理员身份"},
      // A kick of a stopped server cannot run, but its proposal can still be made.
      {"instance.players.kick", "把 Steve 踢出「alpha」"},
      {"instance.players.ban", "封禁 Steve（「alpha」）"},
      {"instance.players.pardon", "解除 Steve 在「alpha」的封禁"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    DoResult r = Do(c.op, R"({"inst":"alpha","player":"Steve"})", kAssistant);
    ASSERT_TRUE(r.ok()) << r.err->message();
    ASSERT_TRUE(r.proposal);
    EXPECT_EQ(r.proposal->Plan.Summary, c.summary);
    EXPECT_EQ(r.proposal->Plan.Warning, "");
    EXPECT_EQ(r.proposal->Plan.Pre, (Facts{{"服务器状态", "stopped"}}));
  }
  // An unknown server has no preview, so no proposal.
  DoResult r = Do("instance.players.ban", R"({"inst":"nope","player":"Steve"})", kAssistant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 404);
  // Exactly seven proposals are pending, one per case above. The refused ban on nope added none.
  EXPECT_EQ(reg_->Pending("").size(), 7u);
  // The read runs for the assistant directly.
  DoResult get = Do("instance.players.get", R"({"inst":"alpha"})", kAssistant);
  ASSERT_TRUE(get.ok());
  EXPECT_FALSE(get.proposal);
}

// On a running server, writes go to the console. The echoed command and the game's reply both
// appear, and whitelist.json is never created.
TEST_F(PlayerOps, RunningServerGetsTheGameCommandAndNoFileChanges) {
  fs::path dir = FakeServer("alpha");
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));

  EXPECT_EQ(Value("instance.whitelist.add", R"({"inst":"alpha","player":"Steve"})"), "ok");
  EXPECT_TRUE(WaitLine("alpha", "> whitelist add Steve"));
  EXPECT_TRUE(WaitLine("alpha", "Added Steve to the whitelist"));
  EXPECT_FALSE(fs::exists(dir / "whitelist.json"));

  // A player on the server can be kicked now, and the online list follows the console.
  EXPECT_EQ(Value("instance.command", R"({"cmd":"join Alex","inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitLine("alpha", "Alex joined the game"));
  // The online list follows console output asynchronously, so get is polled every 20 ms for up to
  // 30 s until Alex shows up. On timeout, the expectation below fails.
  auto until = std::chrono::steady_clock::now() + 30s;
  OrderedJson lists;
  while (std::chrono::steady_clock::now() < until) {
    lists = Value("instance.players.get", R"({"inst":"alpha"})");
    if (!lists["online"].empty()) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(lists["online"], OrderedJson::array({"Alex"}));
  EXPECT_EQ(Value("instance.players.kick", R"({"inst":"alpha","player":"Alex"})"), "ok");
  EXPECT_TRUE(WaitLine("alpha", "Kicked Alex"));

  // Killing and waiting for stopped keeps the fake server process from outliving the test.
  EXPECT_EQ(Value("instance.kill", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
