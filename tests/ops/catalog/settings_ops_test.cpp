// The settings, properties and policy operations: what their runs store, and the
// previews (changes, warnings, hidden facts) that AI callers' proposals carry.
#include <gtest/gtest.h>

#include <thread>

#include "catalog_fixture.h"
#include "inst/props.h"
#include "inst/instance.h"
#include "ops/error.h"
#include "util/crypto.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kAssistant;
using testing::kUI;

// Adds readers for the files an operation leaves under root_/servers/<name>, so tests check what
// was stored and not only what was answered.
class SettingsOps : public CatalogTest {
 protected:
  // The plan of an AI caller's proposal for these arguments.
  ops::Plan PlanOf(std::string_view op, std::string_view args) {
    // kAssistant marks the caller as an AI, so a valid call yields a proposal instead of running;
    // on failure an empty Plan is returned, so the EXPECTs report it and nothing crashes.
    DoResult r = Do(op, args, kAssistant);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    EXPECT_TRUE(r.proposal.has_value());
    return r.proposal ? r.proposal->Plan : ops::Plan{};
  }
  std::string Props(const std::string& name) {
    auto text = util::ReadFile(root_ / "servers" / name / "server.properties");
    // A missing file reads as the marker text, so a comparison fails with a readable value instead
    // of stopping the test.
    return text ? *text : "<missing>";
  }
  void WriteProps(const std::string& name, std::string_view text) {
    ASSERT_TRUE(util::WriteFile(root_ / "servers" / name / "server.properties", text));
  }
  OrderedJson SettingsFile(const std::string& name) {
    auto text = util::ReadFile(root_ / "servers" / name / "instance.json");
    // An unreadable file is folded into an error Result, so both kinds of failure end in an empty
    // OrderedJson below.
    auto j = text ? util::ParseOrderedJSON(*text) : Result<OrderedJson>(Error("unreadable"));
    return j ? *j : OrderedJson();
  }
};

// Renders each change as "what: before → after", so a whole preview compares as one vector of
// strings; an empty side leaves a double blank.
std::vector<std::string> Lines(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) out.push_back(c.What + ": " + c.Before + " → " + c.After);
  return out;
}

TEST_F(SettingsOps, SettingsPreviewShowsOnlyRealChanges) {
  Server("alpha", {{"extraJvm", {"-Da=1", "-Db=2"}}});
  Build();
  // The fact joins xmx, xms, console encoding and the extra JVM flags with slashes; the empty part
  // between the slashes is the unset encoding.
  const std::string fact = R"(1024/512//["-Da=1" "-Db=2"])";
  struct Case {
    std::string args;
    std::vector<std::string> want;
  };
  // Reordered JVM flags count as a change and the same list does not, while an empty encoding and
  // the current 1024 MB maximum change nothing.
  for (const auto& c : std::vector<Case>{
           {.args = R"({"inst":"alpha","xmsMb":256})", .want = {}},
           {.args = R"({"extraJvm":["-Da=1","-Db=2"],"inst":"alpha"})", .want = {}},
           {.args = R"({"extraJvm":[],"inst":"alpha"})", .want = {"JVM 参数: -Da=1 -Db=2 → "}},
           {.args = R"({"consoleEncoding":"gbk","extraJvm":["-Db=2","-Da=1"],"inst":"alpha",)"
                    R"("xmxMb":2048})",
           .want = {"最大内存（MB）: 1024 → 2048", "控制台编码:  → gbk",
                    "JVM 参数: -Da=1 -Db=2 → -Db=2 -Da=1"}},
           {.args = R"({"consoleEncoding":"","inst":"alpha","xmxMb":1024})", .want = {}},
       }) {
    SCOPED_TRACE(c.args);
    ops::Plan p = PlanOf("instance.settings.set", c.args);
    EXPECT_EQ(p.Summary, "修改「alpha」的运行参数（下次启动生效）");
    EXPECT_EQ(Lines(p.Changes), c.want);
    EXPECT_EQ(p.Warning, "");
    // Every case carries the same Pre fact, taken from the state before any run, whatever the
    // arguments.
    EXPECT_EQ(p.Pre, (Facts{{"运行参数", fact}}));
  }
}

TEST_F(SettingsOps, SettingsRunStoresAndReportsTheManagersRefusals) {
  Server("alpha");
  Build();
  EXPECT_EQ(Value("instance.settings.set",
                  R"({"consoleEncoding":"gbk","inst":"alpha","xmsMb":100,"xmxMb":4096})"),
            "ok");
  OrderedJson s = SettingsFile("alpha");
  EXPECT_EQ(s["xmxMb"], 4096);
  // 100 was asked for but 1024 is stored: the file holds the manager's adjusted value, not the
  // argument.
  EXPECT_EQ(s["xmsMb"], 1024);
  EXPECT_EQ(s["consoleEncoding"], "gbk");
  // extraJvm was not given, so no key is written for it.
  EXPECT_FALSE(s.contains("extraJvm"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "servers/alpha/run.bat"));

  // 300 is below the 512 MB floor, so the run fails with the manager's own message.
  DoResult low = Do("instance.settings.set", R"({"inst":"alpha","xmxMb":300})");
  ASSERT_FALSE(low.ok());
  EXPECT_EQ(low.err->message(), "最大内存不能低于 512MB");
  DoResult enc = Do("instance.settings.set", R"({"consoleEncoding":"UTF-8","inst":"alpha"})");
  ASSERT_FALSE(enc.ok());
  EXPECT_EQ(enc.err->message(), "不支持的控制台编码: UTF-8");
  DoResult ghost = Do("instance.settings.set", R"({"inst":"ghost"})");
  ASSERT_FALSE(ghost.ok());
  // An unknown instance is a 404, not a generic failure.
  EXPECT_EQ(CodeOf(*ghost.err), 404);
  EXPECT_EQ(ghost.err->message(), "服务器「ghost」不存在");
}

TEST_F(SettingsOps, PropsGetListsPairsInFileOrder) {
  Server("alpha");
  Build();
  EXPECT_EQ(util::Dump(Value("instance.props.get", R"({"inst":"alpha"})")),
            R"({"pairs":[],"running":false})");
  WriteProps("alpha", "#c\nmotd=Hi \\u00e9\nmax-players=5\nmotd=again\n");
  EXPECT_EQ(util::Dump(Value("instance.props.get", R"({"inst":"alpha"})")),
            R"({"pairs":[{"key":"motd","value":"Hi é"},{"key":"max-players","value":"5"},)"
            R"({"key":"motd","value":"again"}],"running":false})");
}

TEST_F(SettingsOps, PropsSetCleansPairsAndKeepsTheRestOfTheFile) {
  Server("alpha");
  Build();
  WriteProps("alpha", "# top\r\nmotd=old\r\nmax-players=20\r\n\r\n");
  // Pairs are cleaned before writing: the key is trimmed, pairs with an empty key or one holding =
  // or a line break are dropped, and the later pvp overrides the earlier one, so only motd and
  // pvp=true land; CRLF endings and the trailing blank line are not kept.
  EXPECT_EQ(Value("instance.props.set",
                  R"({"inst":"alpha","pairs":[{"key":" motd ","value":"a\nb\r\nc"},)"
                  R"({"key":"pvp","value":"false"},{"key":"","value":"x"},)"
                  R"({"key":"a=b","value":"x"},{"key":"x\ny","value":"x"},)"
                  R"({"key":"pvp","value":"true"}]})"),
            "ok");
  // The line feed became a blank: the value cannot add a key of its own.
  EXPECT_EQ(Props("alpha"), "# top\nmotd=a b  c\nmax-players=20\npvp=true\n");

  // Every pair skipped: the file is still loaded and saved again.
  WriteProps("alpha", "motd=x\r\n\r\n");
  EXPECT_EQ(Value("instance.props.set", R"({"inst":"alpha","pairs":[{"key":"=","value":"1"}]})"),
            "ok");
  // Even a save with nothing to change rewrites the file, dropping the CRLF and the blank line.
  EXPECT_EQ(Props("alpha"), "motd=x\n");
}

// Eight clients edit server.properties at once, each its own keys: every value that was
// acknowledged is in the file afterwards, and no temporary file is left.
TEST_F(SettingsOps, ConcurrentPropsEditsKeepEveryAcknowledgedValue) {
  Server("alpha");
  Build();
  WriteProps("alpha", "# keep me\nmotd=hello\n");
  constexpr int kThreads = 8, kEdits = 100;
  // Each flag is written only by its own thread, so no lock is needed.
  std::vector<std::vector<bool>> acked(kThreads, std::vector<bool>(kEdits, false));
  std::vector<std::string> failures(kThreads);
  {
    // The jthreads join when this block ends, so the file is read only after every client has
    // finished.
    std::vector<std::jthread> clients;
    for (int t = 0; t < kThreads; ++t) {
      clients.emplace_back([&, t] {
        for (int i = 0; i < kEdits; ++i) {
          DoResult r = Do("instance.props.set",
                          fmt::format(R"({{"inst":"alpha","pairs":[{{"key":"t{}-k{}","value":"{}"}}]}})",
                                      t, i, i * 7 + t));
          acked[t][i] = r.ok();
          if (!r.ok() && failures[t].empty()) failures[t] = r.err->message();
        }
      });
    }
  }
  auto props = inst::LoadProps(root_ / "servers/alpha/server.properties");
  ASSERT_TRUE(props.ok());
  // The line written before the clients start must survive every rewrite.
  EXPECT_EQ(props->Get("motd"), "hello");
  int present = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << "client " << t;
    for (int i = 0; i < kEdits; ++i) {
      if (!acked[t][i]) continue;
      auto v = props->Get(fmt::format("t{}-k{}", t, i));
      EXPECT_EQ(v, std::to_string(i * 7 + t)) << "t" << t << "-k" << i;
      present += v.has_value();
    }
  }
  // All 800 edits must be acknowledged and present, so a lost update between two concurrent saves
  // would show here.
  EXPECT_EQ(present, kThreads * kEdits);
  for (const auto& e : std::filesystem::directory_iterator(root_ / "servers/alpha")) {
    EXPECT_FALSE(util::IsAtomicTemp(e.path().filename().string())) << e.path();
  }
}

// A save that fails answers with its error, and the old values stay in force: the
// server keeps starting with what is on disk.
TEST_F(SettingsOps, FailedSettingsAndPoliciesSavesLeaveTheOldValues) {
  Server("alpha");
  Build();
  // Policies are stored first, so there is something on disk to compare against after the failed
  // saves.
  ASSERT_EQ(Value("instance.policies.set",
                  R"({"crashRestart":true,"inst":"alpha","schedules":[{"at":"04:00","type":"backup"}]})"),
            "ok");
  const std::string stored = util::Dump(Value("instance.policies.get", R"({"inst":"alpha"})"));
  // instance.json becomes a folder that holds a file: renaming over it fails.
  const std::filesystem::path file = root_ / "servers/alpha/instance.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file);
  // A non-empty folder keeps the rename from replacing it.
  ASSERT_TRUE(util::WriteFile(file / "keep", "x"));

  DoResult settings = Do("instance.settings.set",
                         R"({"consoleEncoding":"gbk","extraJvm":["-Dx=1"],"inst":"alpha","xmxMb":4096})");
  ASSERT_FALSE(settings.ok());
  DoResult policies = Do("instance.policies.set", R"({"inst":"alpha"})");
  ASSERT_FALSE(policies.ok());

  auto in = mgr_->Get("alpha");
  ASSERT_TRUE(in.ok());
  // The in-memory values must stay at the defaults too: a failed save leaves no half-applied state
  // for the next start.
  inst::MemView mem = (*in)->MemSnapshot();
  EXPECT_EQ(mem.XmxMB, 1024);
  EXPECT_EQ(mem.XmsMB, 512);
  EXPECT_EQ(mem.ConsoleEncoding, "");
  EXPECT_EQ((*in)->ExtraJVMSnapshot(), std::vector<std::string>{});
  EXPECT_EQ(util::Dump(Value("instance.policies.get", R"({"inst":"alpha"})")), stored);
  for (const auto& e : std::filesystem::directory_iterator(root_ / "servers/alpha")) {
    EXPECT_FALSE(util::IsAtomicTemp(e.path().filename().string())) << e.path();
  }
}

TEST_F(SettingsOps, PropsSetPreviewComparesWithTheFileAsLoaded) {
  Server("alpha");
  Build();
  WriteProps("alpha", "motd=old\nmax-players=20\n");
  // The preview's fact is the SHA-256 of the file, which confirmation later compares with the file
  // as it is then.
  std::string hash = *util::FileHashHex(util::Digest::kSHA256,
                                        (root_ / "servers/alpha/server.properties").string());
  ops::Plan p = PlanOf("instance.props.set",
                       R"({"inst":"alpha","pairs":[{"key":"max-players","value":"20"},)"
                       R"({"key":"motd","value":"new\nline"},{"key":"pvp","value":"false"},)"
                       R"({"key":"motd","value":"old"}]})");
  EXPECT_EQ(p.Summary, "修改「alpha」的 server.properties");
  // Each pair is compared with the file as loaded, not with earlier pairs: max-players and the
  // second motd equal the file and show nothing, while the first motd shows with its line feed as
  // a blank.
  EXPECT_EQ(Lines(p.Changes), (std::vector<std::string>{"motd: old → new line", "pvp:  → false"}));
  EXPECT_EQ(p.Warning, "");
  EXPECT_EQ(p.Pre, (Facts{{"server.properties", hash}}));

  // The file changed after the preview: the confirmation is refused.
  DoResult r = Do("instance.props.set",
                  R"({"inst":"alpha","pairs":[{"key":"pvp","value":"false"}]})", kAssistant);
  ASSERT_TRUE(r.proposal);
  WriteProps("alpha", "motd=changed\n");
  // Confirming by ID as the UI caller; the file hash no longer matches, so a 409 comes back and
  // the outside write stays.
  Output done = reg_->ConfirmWith({}, r.proposal->ID, false, false, kUI);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(CodeOf(*done.err), 409);
  EXPECT_EQ(Props("alpha"), "motd=changed\n");

  // A value the editor refuses fails at preview, before anything is proposed.
  DoResult tab = Do("instance.props.set",
                    R"({"inst":"alpha","pairs":[{"key":"motd","value":"a\tb"}]})", kAssistant);
  ASSERT_FALSE(tab.ok());
  // A tab in a value is rejected as a 400 at preview time.
  EXPECT_EQ(CodeOf(*tab.err), 400);
  EXPECT_FALSE(tab.proposal);

  // Without a file: the fact says so and every key is new.
  std::filesystem::remove(root_ / "servers/alpha/server.properties");
  p = PlanOf("instance.props.set", R"({"inst":"alpha","pairs":[{"key":"pvp","value":"false"}]})");
  EXPECT_EQ(p.Pre, (Facts{{"server.properties", "无"}}));
  EXPECT_EQ(Lines(p.Changes), std::vector<std::string>{"pvp:  → false"});
}

TEST_F(SettingsOps, PropsSetWhileRunningCarriesTheWarning) {
  FakeServer("alpha");
  Build();
  EXPECT_EQ(Value("instance.start", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "running"));
  ops::Plan p =
      PlanOf("instance.props.set", R"({"inst":"alpha","pairs":[{"key":"pvp","value":"false"}]})");
  EXPECT_EQ(p.Warning, "服务器正在运行，改动要重启后才生效");
  EXPECT_EQ(Value("instance.props.get", R"({"inst":"alpha"})")["running"], true);
  // The server is killed and awaited, so no process outlives the test.
  EXPECT_EQ(Value("instance.kill", R"({"inst":"alpha"})"), "ok");
  ASSERT_TRUE(WaitState("alpha", "stopped"));
}

TEST_F(SettingsOps, PoliciesSetReplacesTheWholePolicy) {
  Server("alpha");
  Build();
  EXPECT_EQ(util::Dump(Value("instance.policies.get", R"({"inst":"alpha"})")),
            R"({"crashRestart":false})");
  EXPECT_EQ(
      Value("instance.policies.set",
            R"({"crashRestart":true,"inst":"alpha","schedules":[)"
            R"({"at":"4:0","type":"restart"},{"args":"say hi","at":"12:30","type":"command"}]})"),
      "ok");
  // 4:0 comes back zero-padded as 04:00, and each schedule is stored with type, at, then args, in
  // the order given.
  const std::string stored = R"({"crashRestart":true,"schedules":[{"type":"restart","at":"04:00"},)"
                             R"({"type":"command","at":"12:30","args":"say hi"}]})";
  EXPECT_EQ(util::Dump(Value("instance.policies.get", R"({"inst":"alpha"})")), stored);
  // The answer of get and the policies key of instance.json hold the same text.
  EXPECT_EQ(util::Dump(SettingsFile("alpha")["policies"]), stored);

  // The preview of "no fields": everything off and gone.
  ops::Plan p = PlanOf("instance.policies.set", R"({"inst":"alpha"})");
  EXPECT_EQ(p.Summary, "修改「alpha」的崩溃重启与定时任务");
  // An absent crashRestart and absent schedules mean off and none, so a set with only inst clears
  // the whole policy.
  EXPECT_EQ(Lines(p.Changes),
            (std::vector<std::string>{"崩溃自动重启: 开 → 关",
                                      "定时任务: 04:00 restart；12:30 command：say hi → 无"}));
  EXPECT_EQ(p.Pre, (Facts{{"运维策略", stored}}));
  // The same policy again changes nothing.
  p = PlanOf(
      "instance.policies.set",
      R"({"crashRestart":true,"inst":"alpha","schedules":[)"
      R"({"at":"04:00","type":"restart"},{"args":"say hi","at":"12:30","type":"command"}]})");
  // 04:00 now equals the stored time exactly, so the comparison finds nothing to change.
  EXPECT_TRUE(p.Changes.empty());

  // The manager's refusals come back unchanged and store nothing.
  DoResult bad = Do("instance.policies.set",
                    R"({"inst":"alpha","schedules":[{"at":"05:00","type":"Backup"}]})");
  ASSERT_FALSE(bad.ok());
  // Type names are case-sensitive: Backup is refused although backup was accepted above.
  EXPECT_EQ(bad.err->message(), "未知任务类型: Backup");
  EXPECT_EQ(util::Dump(Value("instance.policies.get", R"({"inst":"alpha"})")), stored);

  EXPECT_EQ(Value("instance.policies.set", R"({"inst":"alpha"})"), "ok");
  // Clearing leaves no schedules key at all rather than an empty list.
  EXPECT_EQ(util::Dump(SettingsFile("alpha")["policies"]), R"({"crashRestart":false})");
}

}  // namespace
}  // namespace th::ops::catalog
