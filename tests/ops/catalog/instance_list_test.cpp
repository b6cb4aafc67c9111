// instance.list's text, written from the rows kept with the servers, against the value
// built afresh from the same state: byte for byte the same after every kind of change.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "catalog_fixture.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kUI;
using testsupport::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InstanceListText : public CatalogTest {
 protected:
  // Points the fixture's manager clock at clock_ before any test body calls Build, so the uptimes
  // the tests move forward with Advance are the ones the list reads.
  void SetUp() override {
    CatalogTest::SetUp();
    mgr_clock_ = &clock_;
  }

  // An absent text becomes "" so that a failed call shows up as a mismatch in the comparisons
  // instead of a null dereference.
  std::string Text() {
    DoResult r = reg_->DoText({}, "instance.list", "{}", kUI);
    EXPECT_TRUE(r.ok());
    return r.text ? *r.text : "";
  }

  // The list's text twice (rows made or made again, then the rows kept), each equal to
  // the text of the value; that text.
  std::string ExpectTextIsValueText() {
    const std::string made = Text();
    const std::string kept = Text();
    // Value builds the list afresh through the value path. Any difference between the rows kept
    // with the servers and the current state therefore shows as a byte difference in one of the
    // two checks.
    const std::string value = util::Dump(Value("instance.list", "{}"));
    EXPECT_EQ(made, value);
    EXPECT_EQ(kept, value);
    return value;
  }

  // Sets a server's run fields the way the lifecycle does.
  void SetRun(const std::string& name, const std::string& state, std::set<std::string> online) {
    // An ASSERT here returns only from this helper, and the calling test goes on running.
    auto in = mgr_->Get(name);
    ASSERT_TRUE(in.ok());
    {
      // State and startedAt are set together under procMu, so the uptime counts from clock_'s
      // current time. For example, Advance(3725 s) after SetRun gives uptimeSec 3725.
      std::lock_guard lock((*in)->procMu);
      (*in)->state = state;
      (*in)->startedAt = clock_.Now();
      (*in)->ListChanged();
    }
    // The player set has its own mutex, so it is replaced under onlineMu and the list is told a
    // second time.
    std::lock_guard lock((*in)->onlineMu);
    (*in)->online = std::move(online);
    (*in)->ListChanged();
  }

  // Tests write, rewrite and remove this file to change a row's motd, maxPlayers and port.
  fs::path PropsOf(const std::string& name) {
    return root_ / "servers" / name / "server.properties";
  }

  // A fixed start far from zero. Only differences matter, since the uptime is Now minus startedAt.
  util::FakeClock clock_{util::SysTime{} + std::chrono::hours(500000)};
};

TEST_F(InstanceListText, StaysTheValueTextThroughEveryKindOfChange) {
  // Escapes and bytes that are not UTF-8 in the settings and the properties, beside plain
  // values; every state a server can be in.
  Server("alpha", {{"javaPath", (root_ / "runtimes" / "java-21" / "bin" / "java").string()},
                   {"extraJvm", {"-Dtitle=\"a\\b\"", "-Xss1m", "-Dline=\u2028"}},
                   {"consoleEncoding", "gbk"},
                   {"adopted", true},
                   {"createdAt", "2025-03-14T09:30:00.5+08:00"}});
  ASSERT_TRUE(util::WriteFile(PropsOf("alpha"),
                              "motd=\\u00a7a\u4e2d\\u6587\\n\\t\"x\" \xff end\nmax-players=7\n"
                              "server-port=25570\n"));
  // A name with a space, non-ASCII text, & and a quote. The list text must escape it exactly as
  // the dump does.
  Server("beta 服 & 'b'", {{"core", "velocity"}, {"createdAt", "2024-01-01T00:00:00Z"}});
  ASSERT_TRUE(util::WriteFile(PropsOf("beta 服 & 'b'"), "motd=<b>\x01\\\\\nmax-players=x\n"));
  Server("gamma", {{"createdAt", "2023-06-01T12:00:00-05:00"}});
  // An unknown core still gets a row; the value and the text must agree on it.
  Server("delta", {{"core", "nosuchcore"}, {"createdAt", "2022-01-01T00:00:00Z"}});
  Build();
  // A server whose name and folder are not UTF-8 (nothing checks a server added this way).
  inst::Settings odd{.Name = "odd\xc3(\xff", .Core = "paper", .MC = "1.20.1\xfe"};
  // The server is added after Build, straight to the manager and with the fake clock, so it never
  // goes through loading from disk.
  ASSERT_TRUE(
      mgr_->Add(std::make_shared<inst::Instance>(odd, (root_ / "odd\xff").string(), clock_)).ok());
  ExpectTextIsValueText();

  // Three servers take three different states; delta and the odd server stay in their initial
  // state.
  SetRun("alpha", "running", {"Steve", "Alex"});
  SetRun("beta 服 & 'b'", "starting", {});
  SetRun("gamma", "stopping", {"x"});
  std::string text = ExpectTextIsValueText();
  EXPECT_NE(text.find(R"("status":"stopping")"), std::string::npos);

  SCOPED_TRACE("the time moves on: the uptime of the running server");
  // Only alpha is running. Its startedAt was taken at SetRun, so 3725 s later its row must read
  // uptimeSec 3725, and the kept text must not still hold 0.
  clock_.Advance(std::chrono::seconds(3725));
  text = ExpectTextIsValueText();
  EXPECT_NE(text.find(R"("uptimeSec":3725)"), std::string::npos);

  SCOPED_TRACE("a state change and players leaving");
  SetRun("alpha", "stopped", {});
  // An empty state string must still come out the same in the text and in the value.
  SetRun("gamma", "", {});
  text = ExpectTextIsValueText();
  // Once alpha stops, no row may keep the old uptime of 3725.
  EXPECT_EQ(text.find(R"("uptimeSec":3725)"), std::string::npos);

  SCOPED_TRACE("settings written by the program");
  // The check below shows that the first number becomes xmxMb. The list learns of the change
  // through the manager, so the very next read must already show it.
  ASSERT_TRUE(mgr_->UpdateSettings("alpha", 3072, 1536, "utf-8",
                                   std::vector<std::string>{"-Dq=a\\b\u00e9", "-Dnew=1"})
                  .ok());
  text = ExpectTextIsValueText();
  EXPECT_NE(text.find(R"("xmxMb":3072)"), std::string::npos);
  EXPECT_NE(text.find("-Dnew=1"), std::string::npos);
  const fs::path java = root_ / "other java" / "bin" / "java";
  // The java file is created before SetJava, so the path, which contains a space, names a file
  // that exists.
  fs::create_directories(java.parent_path());
  ASSERT_TRUE(util::WriteFile(java, ""));
  ASSERT_TRUE(mgr_->SetJava("gamma", 21, java.string()).ok());
  text = ExpectTextIsValueText();
  EXPECT_NE(text.find("other java"), std::string::npos);

  SCOPED_TRACE("properties written by the program");
  // Written through the program's own atomic write, so the change shows on the very next read
  // without polling.
  ASSERT_TRUE(util::WriteFileAtomic(PropsOf("gamma"), "motd=\"new\"\\u0000\nmax-players=64\n"));
  text = ExpectTextIsValueText();
  EXPECT_NE(text.find(R"("maxPlayers":64)"), std::string::npos);

  SCOPED_TRACE("properties changed on disk by another program");
  {
    // A plain write from outside the manager: nothing tells the list, so the next line polls with
    // Eventually until the change is picked up.
    std::ofstream out(PropsOf("delta"), std::ios::binary | std::ios::trunc);
    out << "motd=from outside \xe4\n";
  }
  ASSERT_TRUE(Eventually([&] { return Text().find("from outside") != std::string::npos; }));
  ExpectTextIsValueText();
  // With alpha's properties gone, its port falls back to the default, so 25570 disappears from the
  // text.
  fs::remove(PropsOf("alpha"));
  ASSERT_TRUE(Eventually([&] { return Text().find(R"("port":25570)") == std::string::npos; }));
  ExpectTextIsValueText();

  SCOPED_TRACE("a server added and one removed");
  inst::Settings added{.Name = "epsilon", .Core = "fabric", .MC = "1.21"};
  // The creation time comes from the fake clock.
  added.CreatedAt = clock_.Now();
  ASSERT_TRUE(mgr_->Add(std::make_shared<inst::Instance>(
                            added, (root_ / "servers" / "epsilon").string(), clock_))
                  .ok());
  text = ExpectTextIsValueText();
  EXPECT_NE(text.find("epsilon"), std::string::npos);
  ASSERT_TRUE(mgr_->Delete("gamma", false).ok());
  text = ExpectTextIsValueText();
  // After the delete, no row names gamma. The check matches the full "name" field so that other
  // text is not mistaken for it.
  EXPECT_EQ(text.find(R"("name":"gamma")"), std::string::npos);
}

TEST_F(InstanceListText, SharesOneTextUntilARowOrAnUptimeChanges) {
  Server("alpha");
  Server("beta");
  Build();
  // Returns the SharedText pointer itself, so pointer equality tells a kept text from a newly made
  // one.
  auto shared = [&] {
    DoResult r = reg_->DoText({}, "instance.list", "{}", kUI);
    EXPECT_TRUE(r.ok());
    return r.text;
  };
  SharedText first = shared();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(shared(), first) << "nothing changed: the same text, not a copy";
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(shared(), first) << "no server runs: the time alone changes nothing";

  // A running server makes the uptime depend on time, so from here on a new whole second means a
  // new text.
  SetRun("alpha", "running", {});
  SharedText running = shared();
  ASSERT_NE(running, nullptr);
  EXPECT_NE(running, first);
  EXPECT_NE(running->find(R"("uptimeSec":0)"), std::string::npos);
  EXPECT_EQ(shared(), running);
  // The uptime counts whole seconds. At 999 ms it is still 0, so the text is not made again; the
  // next millisecond reaches 1 s and a new text appears.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(shared(), running) << "the uptime is still 0 s";
  clock_.Advance(std::chrono::milliseconds(1));
  SharedText later = shared();
  EXPECT_NE(later, running);
  EXPECT_NE(later->find(R"("uptimeSec":1)"), std::string::npos) << *later;
  EXPECT_EQ(*later, util::Dump(Value("instance.list", "{}")));
  // The text handed out before still reads 0: a new text is a new object, not an edit of the old
  // one.
  EXPECT_NE(running->find(R"("uptimeSec":0)"), std::string::npos)
      << "a text handed out is never changed";
}

TEST_F(InstanceListText, FollowsARealRunAndItsPlayers) {
  FakeServer("alpha");
  Server("beta");
  Build();
  ExpectTextIsValueText();
  // Each step waits for the text to show it: nothing but the run tells the list.
  auto shows = [&](std::string_view part) {
    // The fake server runs as a separate process and its changes arrive asynchronously, hence
    // polling with a 60 s limit.
    return Eventually([&] { return Text().find(part) != std::string::npos; }, 60s);
  };
  // True only once none of the given parts appears in a single read of the text.
  auto lacks = [&](std::vector<std::string_view> parts) {
    return Eventually(
        [&] {
          const std::string text = Text();
          for (std::string_view part : parts) {
            if (text.find(part) != std::string::npos) return false;
          }
          return true;
        },
        60s);
  };
  ASSERT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(shows(R"("status":"running")"));
  ExpectTextIsValueText();
  ASSERT_EQ(Value("instance.command", R"({"cmd":"join Steve","inst":"alpha"})"), "ok");
  ASSERT_TRUE(shows(R"("onlineCount":1)"));
  ExpectTextIsValueText();
  ASSERT_EQ(Value("instance.command", R"({"cmd":"leave Steve","inst":"alpha"})"), "ok");
  // After the leave, onlineCount is no longer 1.
  ASSERT_TRUE(lacks({R"("onlineCount":1)"}));
  ExpectTextIsValueText();
  ASSERT_EQ(Value("instance.stop", R"({"inst":"alpha"})"), "ok");
  // Neither running nor stopping may remain, so the stop has finished, not merely begun.
  ASSERT_TRUE(lacks({R"("status":"running")", R"("status":"stopping")"}));
  ExpectTextIsValueText();
}

TEST_F(InstanceListText, ListsNewestCreationFirstAfterServersComeAndGo) {
  Server("old", {{"createdAt", "2020-01-01T00:00:00Z"}});
  Server("new", {{"createdAt", "2024-01-01T00:00:00Z"}});
  Build();
  auto names = [&] {
    std::vector<std::string> out;
    // Takes each row's name in list order, which puts the newest creation first.
    for (const auto& row : Value("instance.list", "{}")) out.push_back(row["name"]);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "old"}));
  inst::Settings middle{.Name = "middle"};
  middle.CreatedAt = *util::ParseRFC3339("2022-01-01T00:00:00Z");
  // Built without the fake clock. Its CreatedAt of 2022 puts it between the rows from 2024 and
  // 2020.
  ASSERT_TRUE(mgr_->Add(std::make_shared<inst::Instance>(middle, (root_ / "m").string())).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "middle", "old"}));
  ASSERT_TRUE(mgr_->Delete("new", false).ok());
  EXPECT_EQ(names(), (std::vector<std::string>{"middle", "old"}));
  ExpectTextIsValueText();
}

TEST_F(InstanceListText, ReadersAtOnceGetWholeListsWhileServersChange) {
  for (const char* name : {"a", "b", "c", "d"}) Server(name);
  Build();
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> lists{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 6; ++i) {
    // Six threads read in a loop until done. A parse with exceptions off turns a broken text into
    // a discarded value, which is counted as torn instead of throwing inside the thread.
    readers.emplace_back([&] {
      while (!done.load()) {
        DoResult r = reg_->DoText({}, "instance.list", "{}", kUI);
        auto rows = OrderedJson::parse(r.text ? *r.text : "", nullptr, false);
        // There are four servers, so any read that is not an array of four rows is a torn list.
        if (!rows.is_array() || rows.size() != 4) ++torn;
        ++lists;
      }
    });
  }
  // Every change makes the snapshot again while the readers take it.
  for (int round = 0; round < 200; ++round) {
    // Even rounds change a and odd rounds change c; a round that divides by 3 means running. Round
    // 4, for example, sets a stopped, and round 9 sets c running.
    SetRun(round % 2 == 0 ? "a" : "c", round % 3 == 0 ? "running" : "stopped",
           {"p" + std::to_string(round)});
  }
  // Waits until more than 50 lists have been read before stopping the readers.
  ASSERT_TRUE(Eventually([&] { return lists.load() > 50; }, 60s));
  done = true;
  // Clearing the vector joins every jthread, so torn holds its final count before it is checked.
  readers.clear();
  EXPECT_EQ(torn.load(), 0);
  // The last changes show (round 198 started a, 199 stopped c), and the kept text is the
  // value's.
  std::map<std::string, std::string> status;
  // Reads the kept text, after checking it equals the value, and maps each name to its status.
  for (const auto& row : OrderedJson::parse(ExpectTextIsValueText()))
    status[row["name"]] = row["status"];
  EXPECT_EQ(status["a"], "running");
  EXPECT_EQ(status["c"], "stopped");
}

}  // namespace
}  // namespace th::ops::catalog
