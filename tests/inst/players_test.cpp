/*
 * Tests player handling: offline UUIDs, name folding, and the Manager calls that edit a stopped
 * server's whitelist, ops and banned-players JSON files, look up UUIDs, and track who is online
 * from console lines. The fixture gives each test a fresh data root with one server, a fake clock,
 * an event bus and a fake profile HTTP service, and it wires them into the manager. The last test
 * starts a fake server, so player actions become console commands, and online tracking is driven
 * by the real console output.
 */
#include "inst/players.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "app/paths.h"
#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/fake_run.h"
#include "inst/manager.h"
#include "inst/temp_dir.h"
#include "procutil/console.h"
#include "support/fake_http.h"
#include "util/clock.h"

namespace th::inst {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One name is compared with a fixed value; for the rest the checks are structural: 36 characters,
// a version digit at index 14, a variant digit at index 19, and a different result when one letter
// is appended.
TEST(OfflineUUID, MatchesTheGamesNameBasedUUID) {
  EXPECT_EQ(offlineUUID("Notch"), "b50ad385-829d-3141-a216-7e7d7539ba7f");
  for (std::string name : {"a", "Steve", "Player_123", "abcdefghijklmnop"}) {
    SCOPED_TRACE(name);
    std::string u = offlineUUID(name);
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[14], '3');                                          // version 3
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);  // RFC 4122 variant
    EXPECT_NE(u, offlineUUID(name + "x"));
  }
}

// The table covers ASCII case, a difference in length, and two non-ASCII characters that must
// match ASCII letters; an accented letter must not match its bare form.
TEST(PlayerNameFold, FoldsCaseAndTheTwoNonASCIIFolds) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {.a = "Notch", .b = "notch", .equal = true},
      {.a = "NOTCH", .b = "Notch", .equal = true},
      {.a = "Notch", .b = "Notc", .equal = false},
      {.a = "\xC5\xBFteve", .b = "Steve", .equal = true},  // long s
      {.a = "\xE2\x84\xAA"
            "ai",
       .b = "kai",
       .equal = true},  // Kelvin sign
      {.a = "\xC3\xA9t", .b = "et", .equal = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(playerNameFold(c.a, c.b), c.equal);
  }
}

// A data root with one stopped server "S" and a manager on its own bus and clock.
class PlayersTest : public ::testing::Test {
 protected:
  // The data root is set up before the manager exists, and the manager is then expected to know
  // server S by name; dir_ keeps the server folder for tests that put files there directly.
  void SetUp() override {
    ASSERT_TRUE(app::InitAt(root_.path().string()).ok());
    dir_ =
        root_
            .Write(
                "servers/s/instance.json",
                R"({"name":"S","core":"paper","mc":"1.20.4","createdAt":"2024-01-01T00:00:00Z"})")
            .parent_path();
    // profile_base sends UUID lookups to the fake HTTP service; the fixture's own clock and bus
    // make timestamps and published events visible to the tests.
    m_ = NewManager(ManagerOptions{
        .clock = &clock_, .profile_base = profiles_.base(), .profile_limit = 5s, .bus = &bus_});
  }

  std::string File(const char* name) const {
    return root_.Read(("servers/s/" + std::string(name)));
  }
  void Props(std::string_view text) const { root_.Write("servers/s/server.properties", text); }

  TempDir root_;
  fs::path dir_;
  // A fixed time makes the ban's created field the same on every run.
  util::FakeClock clock_{std::chrono::system_clock::from_time_t(1714570205)};
  events::Bus bus_;
  testsupport::FakeHttp profiles_;
  std::unique_ptr<Manager> m_;
};

// Each add writes a two-space-indented array with uuid before name. An op adds level 4 and
// bypassesPlayerLimit false, and a ban adds created, source, expires and reason.
TEST_F(PlayersTest, EditsListFilesWhileStoppedWithTheGamesMembers) {
  ASSERT_TRUE(m_->PlayerAction("S", "whitelist-add", "Notch").ok());
  EXPECT_EQ(File(kWhitelistFile),
            "[\n  {\n    \"uuid\": \"b50ad385-829d-3141-a216-7e7d7539ba7f\",\n"
            "    \"name\": \"Notch\"\n  }\n]");

  ASSERT_TRUE(m_->PlayerAction("S", "op", "Notch").ok());
  EXPECT_EQ(
      File(kOpsFile),
      "[\n  {\n    \"uuid\": \"b50ad385-829d-3141-a216-7e7d7539ba7f\",\n"
      "    \"name\": \"Notch\",\n    \"level\": 4,\n    \"bypassesPlayerLimit\": false\n  }\n]");

  ASSERT_TRUE(m_->PlayerAction("S", "ban", "Notch").ok());
  // The time is formatted in local time, so the offset depends on the machine; only the length is
  // pinned and the text is reused in the expected file.
  std::string created = util::FormatLocal(clock_.Now(), "%Y-%m-%d %H:%M:%S %z");
  ASSERT_EQ(created.size(), 25u);  // "2024-05-01 21:30:05 +0800"
  EXPECT_EQ(File(kBannedFile),
            "[\n  {\n    \"uuid\": \"b50ad385-829d-3141-a216-7e7d7539ba7f\",\n"
            "    \"name\": \"Notch\",\n    \"created\": \"" +
                created +
                "\",\n"
                "    \"source\": \"Tarnhold\",\n    \"expires\": \"forever\",\n"
                "    \"reason\": \"Banned by an operator.\"\n  }\n]");

  for (const auto& [action, file] :
       {std::pair{"whitelist-remove", kWhitelistFile}, std::pair{"deop", kOpsFile},
        std::pair{"pardon", kBannedFile}}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(m_->PlayerAction("S", action, "NOTCH").ok());  // removal ignores case
    EXPECT_EQ(File(file), "[]");
  }
  // No online-mode line in server.properties means the offline UUID is used and no request is
  // made.
  EXPECT_EQ(profiles_.Count(""), 0u);  // offline mode asks nobody
}

// The file holds an extra member on a listed player, an object with no name, and a uuid that is a
// number.
TEST_F(PlayersTest, KeepsForeignObjectsAndMembersAndSkipsAListedPlayer) {
  const std::string original =
      "[\n  {\"uuid\": \"u1\", \"name\": \"Alex\", \"note\": \"<keep>\"},\n"
      "  {\"level\": 2},\n  {\"name\": \"Notch\", \"uuid\": 7}\n]\n";
  root_.Write("servers/s/ops.json", original);

  // Already listed under another letter case: the file stays byte for byte.
  ASSERT_TRUE(m_->PlayerAction("S", "op", "alex").ok());
  // alex matches the existing Alex, so nothing is written; the compact layout and the trailing
  // newline survive.
  EXPECT_EQ(File(kOpsFile), original);

  auto lists = m_->GetPlayers("S");
  ASSERT_TRUE(lists.ok());
  // Only objects with a name are listed: the level-only object is skipped, and the numeric uuid
  // reads as empty.
  EXPECT_EQ(lists->ops, (std::vector<PlayerEntry>{{"Alex", "u1"}, {"Notch", ""}}));

  // Removing Notch rewrites the whole file in the indented layout, yet the unknown note member and
  // the nameless object are kept.
  ASSERT_TRUE(m_->PlayerAction("S", "deop", "notch").ok());
  EXPECT_EQ(File(kOpsFile),
            "[\n  {\n    \"uuid\": \"u1\",\n    \"name\": \"Alex\",\n    \"note\": \"<keep>\"\n"
            "  },\n  {\n    \"level\": 2\n  }\n]");
}

TEST_F(PlayersTest, RefusesToOverwriteAListThatIsNotJSON) {
  // The trailing comma and the missing bracket make this invalid JSON, so both add and remove must
  // refuse rather than replace it.
  const std::string broken = "[{\"name\": \"Alex\",}";
  root_.Write("servers/s/whitelist.json", broken);
  for (const char* action : {"whitelist-add", "whitelist-remove"}) {
    SCOPED_TRACE(action);
    Status st = m_->PlayerAction("S", action, "Notch");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "「whitelist.json」不是有效的玩家列表（应为 JSON "
              "数组），为免覆盖里面的内容，没有修改它。请先修正或删除这个文件再试。");
    EXPECT_EQ(File(kWhitelistFile), broken);
  }
  // Reading still works: the broken list reads as empty.
  auto lists = m_->GetPlayers("S");
  ASSERT_TRUE(lists.ok());
  EXPECT_TRUE(lists->whitelist.empty());
}

// A directory sits where the list file belongs: the read fails with the EISDIR text after the
// path, and the directory is left as it was.
TEST_F(PlayersTest, AFolderWhereAListShouldBeIsNamedWithTheReason) {
  const fs::path folder = dir_ / "whitelist.json";
  fs::create_directories(folder / "inside");
  Status st = m_->PlayerAction("S", "whitelist-add", "Notch");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "没能读取 " + folder.string() + "：" + util::ErrnoText(EISDIR));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
}

// The table fixes the order of checks: first the server must exist, then the name is validated
// (hyphen, 17 characters, empty, non-ASCII, newline), then the action is checked, and last whether
// kick can run on a stopped server. None of these failures may create ops.json.
TEST_F(PlayersTest, RefusesBadInputInOrder) {
  struct Case {
    std::string inst, action, player, error;
  } cases[] = {
      {.inst = "Nope", .action = "op", .player = "a", .error = "服务器「Nope」不存在"},
      {.inst = "S", .action = "kick", .player = "a-b", .error = kBadPlayerName},
      {.inst = "S", .action = "op", .player = "abcdefghijklmnopq", .error = kBadPlayerName},
      {.inst = "S", .action = "op", .player = "", .error = kBadPlayerName},
      {.inst = "S", .action = "op", .player = "Jos\xC3\xA9", .error = kBadPlayerName},
      {.inst = "S", .action = "op", .player = "a\nstop", .error = kBadPlayerName},
      {.inst = "S", .action = "promote", .player = "a", .error = "未知操作: promote"},
      {.inst = "S", .action = "kick", .player = "a", .error = "踢出玩家需要服务器运行中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.player);
    Status st = m_->PlayerAction(c.inst, c.action, c.player);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / kOpsFile));
}

// Removing from a list that does not exist still creates the file, holding an empty array.
TEST_F(PlayersTest, RemovalFromAMissingFileWritesAnEmptyList) {
  ASSERT_TRUE(m_->PlayerAction("S", "pardon", "Notch").ok());
  EXPECT_EQ(File(kBannedFile), "[]");
}

TEST_F(PlayersTest, AsksTheProfileServiceOnlyForOnlineModeTrue) {
  profiles_.Serve("/users/profiles/minecraft/Notch",
                  R"({"id":"069A79F444E94726A5BEFCA90E38AAF5","name":"Notch"})",
                  "application/json");
  // The first online-mode line is expected to decide, so the later false does not turn the lookup
  // offline.
  Props("# comment\nonline-mode=true\nonline-mode=false\n");
  auto uuid = m_->lookupUUID(*m_->Get("S").value(), "Notch");
  ASSERT_TRUE(uuid.ok()) << uuid.error().message();
  // The 32 hex digits are split 8-4-4-4-12 with their letters left in upper case.
  EXPECT_EQ(*uuid, "069A79F4-44E9-4726-A5BE-FCA90E38AAF5");  // case kept as it came
  ASSERT_EQ(profiles_.Count("GET", "/users/profiles/minecraft/Notch"), 1u);

  ASSERT_TRUE(m_->PlayerAction("S", "whitelist-add", "Notch").ok());
  EXPECT_EQ(File(kWhitelistFile),
            "[\n  {\n    \"uuid\": \"069A79F4-44E9-4726-A5BE-FCA90E38AAF5\",\n"
            "    \"name\": \"Notch\"\n  }\n]");

  // Only the exact lowercase true counts as online: TRUE, false and a missing key all give the
  // offline UUID, and clearing the request log each time proves no HTTP call was made.
  for (std::string props : {"online-mode=TRUE\n", "online-mode=false\n", "motd=x\n"}) {
    SCOPED_TRACE(props);
    Props(props);
    profiles_.ClearRequests();
    EXPECT_EQ(m_->lookupUUID(*m_->Get("S").value(), "Notch").value(), offlineUUID("Notch"));
    EXPECT_EQ(profiles_.Count(""), 0u);
  }
}

TEST_F(PlayersTest, AnUnknownOnlinePlayerLeavesTheListAlone) {
  Props("online-mode=true\n");
  profiles_.Serve("/users/profiles/minecraft/Short", R"({"id":"abc","name":"Short"})");
  // Ghost is not served, so the fake answers 404; Short's id is three characters long. Both fail
  // with the same message and no whitelist file is created.
  for (std::string player : {"Ghost", "Short"}) {  // 404, and an id that is not 32 long
    SCOPED_TRACE(player);
    Status st = m_->PlayerAction("S", "whitelist-add", player);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(),
              "查不到这个玩家的正版 UUID。等服务器开着时再试，会改用游戏里的命令查。");
  }
  EXPECT_FALSE(fs::exists(dir_ / kWhitelistFile));
}

TEST_F(PlayersTest, ListsOnlinePlayersSortedAndEmptyListsAsArrays) {
  auto lists = m_->GetPlayers("S");
  ASSERT_TRUE(lists.ok());
  // Empty lists serialize as empty arrays, not as null or missing keys.
  EXPECT_EQ(util::Dump(ToJson(*lists)), R"({"online":[],"whitelist":[],"ops":[],"banned":[]})");

  auto in = m_->Get("S").value();
  for (const char* line : {"[12:00:01] [Server thread/INFO]: zed joined the game",
                           "[12:00:02] [Server thread/INFO]: Alex joined the game"}) {
    m_->trackPlayers(*in, line);
  }
  root_.Write("servers/s/whitelist.json", R"([{"uuid":"u","name":"Alex"},{"uuid":"v"}])");
  lists = m_->GetPlayers("S");
  ASSERT_TRUE(lists.ok());
  EXPECT_EQ(
      util::Dump(ToJson(*lists)),
      R"({"online":["Alex","zed"],"whitelist":[{"name":"Alex","uuid":"u"}],"ops":[],"banned":[]})");
}

// Collects the player events of a bus as "type instance player". The state is shared
// with the bus handler, which may run after the log is gone.
class EventLog {
 public:
  explicit EventLog(events::Bus& bus) {
    // The handler captures the shared state by value, so it stays valid even if the bus calls it
    // after this log is destroyed.
    bus.Subscribe([state = state_](const events::Event& e) {
      if (!e.type.starts_with("player.")) return;
      std::lock_guard lock(state->mu);
      state->seen.push_back(e.type + " " + e.Data().value("instance", "") + " " +
                            e.Data().value("player", ""));
      state->cv.notify_all();
    });
  }
  // The events once `n` have arrived (or what came within a generous wait).
  std::vector<std::string> Wait(size_t n) const {
    std::unique_lock lock(state_->mu);
    // After ten seconds the events collected so far are returned even if fewer than n arrived, and
    // the caller's comparison shows the shortfall.
    state_->cv.wait_for(lock, 10s, [&] { return state_->seen.size() >= n; });
    return state_->seen;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(PlayersTest, TrackingPublishesOnlyChangesOfTheOnlineSet) {
  EventLog log(bus_);
  auto in = m_->Get("S").value();
  // Of these seven lines only four are expected to publish: a repeated join, a leave for someone
  // not online and a chat line that quotes the leave text are ignored, and alex is a different
  // player from Alex.
  const char* lines[] = {
      "[12:00:01] [Server thread/INFO]: Alex joined the game",
      "[12:00:02] [Server thread/INFO]: Alex joined the game",       // already online
      "[12:00:03] [Server thread/INFO]: alex joined the game",       // another player
      "[12:00:04] [Server thread/INFO]: Ghost left the game",        // was not online
      "[12:00:05] [Server thread/INFO]: <Alex> Alex left the game",  // chat, not a leave
      "[12:00:06] [Server thread/INFO]: Alex left the game",
      "[12:00:07] [Server thread/INFO]: Bob joined the game",
  };
  for (const char* line : lines) m_->trackPlayers(*in, line);
  EXPECT_EQ(log.Wait(4), (std::vector<std::string>{"player.join S Alex", "player.join S alex",
                                                   "player.leave S Alex", "player.join S Bob"}));
  // The online set is sorted by byte, so Bob comes before alex.
  EXPECT_EQ(in->OnlinePlayers(), (std::vector<std::string>{"Bob", "alex"}));

  // Because the set is cleared without leave events, Bob's next join counts as a change and
  // becomes the fifth event; the size check proves no sixth one was published.
  clearOnline(*in);  // a new run: the set empties without leave events
  EXPECT_EQ(in->OnlineCount(), 0);
  m_->trackPlayers(*in, "[12:00:08] [Server thread/INFO]: Bob joined the game");
  EXPECT_EQ(log.Wait(5).back(), "player.join S Bob");
  EXPECT_EQ(log.Wait(5).size(), 5u);
}

// Runs a fake server jar with server-port=0. On a running server a player action is sent as a
// console command and the server keeps its own list files. The join command makes the fake server
// print a join line, which is then tracked from the console.
TEST(PlayersRunning, SendsTheGamesCommandsAndTracksTheConsole) {
  TempDir dir;
  fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
  dir.Write("server.properties", "server-port=0\n");
  auto in = std::make_shared<Instance>(testing::FakeServerSettings("r"), dir.path().string());
  events::Bus bus;
  EventLog log(bus);
  Manager m(ManagerOptions{.bus = &bus, .stop_limit = 2s});
  ASSERT_TRUE(m.Add(in).ok());
  // Polls every 10 ms and gives up after 20 seconds.
  auto eventually = [](auto pred) {
    for (auto end = std::chrono::steady_clock::now() + 20s; !pred();) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };
  auto has = [&](std::string_view part) {
    // Takes a snapshot of the console lines and looks for the text anywhere in a line, so the
    // echoed command prefixed with "> " also matches.
    auto lines = in->Console->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  ASSERT_TRUE(m.Start("r").ok());
  ASSERT_TRUE(eventually([&] { return in->Status() == "running"; }));

  ASSERT_TRUE(m.PlayerAction("r", "whitelist-add", "Notch").ok());
  EXPECT_TRUE(has("> whitelist add Notch"));
  EXPECT_TRUE(eventually([&] { return has("Added Notch to the whitelist"); }));
  EXPECT_FALSE(fs::exists(dir / kWhitelistFile));  // the server keeps its own list

  ASSERT_TRUE(m.Command("r", "join Alex").ok());
  EXPECT_EQ(log.Wait(1), std::vector<std::string>{"player.join r Alex"});
  EXPECT_EQ(m.GetPlayers("r").value().online, std::vector<std::string>{"Alex"});
  // Kicking sends the command, and the leave line the fake prints afterwards empties the online
  // set.
  ASSERT_TRUE(m.PlayerAction("r", "kick", "Alex").ok());
  EXPECT_TRUE(has("> kick Alex"));
  EXPECT_EQ(log.Wait(2), (std::vector<std::string>{"player.join r Alex", "player.leave r Alex"}));
  EXPECT_TRUE(m.GetPlayers("r").value().online.empty());

  ASSERT_TRUE(m.Stop("r").ok());
  EXPECT_TRUE(eventually([&] { return in->Status() == "stopped"; }));
}

}  // namespace
}  // namespace th::inst
