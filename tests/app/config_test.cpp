/*
 * Tests the live settings. InitAt loads config.json. UpdateConfig runs a modifier and saves the
 * result before it takes effect, and on any failure it leaves the old value in force. A damaged
 * file is copied aside by the first save. Helpers derive the source policy, root lists, backup
 * count, remembered folders and trusted hosts from the live value. Each test starts on the
 * fixture's fresh data root.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "app_fixture.h"
#include "support/small_tmpfs.h"
#include "util/log.h"
#include "util/json.h"

namespace th::app {
namespace {

class ConfigTest : public AppTest {
 protected:
  // Sets one field through UpdateConfig.
  template <typename F>
  Config Change(F f) {
    // The mutator is wrapped so that it always returns Ok, which lets tests pass plain field
    // setters.
    auto r = UpdateConfig([&](Config& c) -> Status {
      f(c);
      return Ok();
    });
    EXPECT_TRUE(r);
    // On failure the EXPECT above records the error and a default Config is returned so the test
    // can go on.
    return r ? *r : Config{};
  }
};

TEST_F(ConfigTest, FilesThatKeepTheDefaults) {
  // Each text yields the defaults: an empty object, an empty source (which discards the whole
  // file, including listenLan), non-JSON, a non-string source, and an array.
  for (std::string text :
       {std::string("{}"), std::string(R"({"source": "", "listenLan": true})"),
        std::string("not json"), std::string(R"({"source": 5})"), std::string("[]")}) {
    SCOPED_TRACE(text);
    InitWith(text);
    EXPECT_EQ(GetConfig(), Config{});
    EXPECT_EQ(GetConfig().updateRepo, kDefaultUpdateRepo);
    EXPECT_EQ(ReadConfigFile(), text);  // untouched until the next change
  }
}

// Names in the data root that begin with `prefix`, sorted.
std::vector<std::string> NamesWith(const std::string& root, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConfigTest, OneWrongFieldFallsBackToItsDefaultAlone) {
  std::vector<std::string> lines;
  util::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
  // The two wrong-typed fields fall back to their defaults, while source, instanceDirs and
  // updateRepo load as written.
  InitWith(R"({"source": "mirror", "backupKeep": "many", "listenLan": "yes", )"
           R"("instanceDirs": ["/srv/adopted"], "updateRepo": "me/fork"})");
  Config cfg = GetConfig();
  EXPECT_EQ(cfg.source, "mirror");
  EXPECT_EQ(cfg.instanceDirs, std::vector<std::string>{"/srv/adopted"});
  EXPECT_EQ(cfg.updateRepo, "me/fork");
  // The raw field is 0; the clamping to a usable count happens in BackupKeep(), not at load.
  EXPECT_EQ(cfg.backupKeep, 0);
  EXPECT_FALSE(cfg.listenLan);
  // Both bad fields are named in a single log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("config.json 里 listenLan、backupKeep 的值类型不对"), std::string::npos)
      << lines[0];
}

// A file the program cannot read whole is logged at start and kept aside, under a name
// of its own, by the first save; a second damaged file never replaces the first copy.
TEST_F(ConfigTest, DamagedFileIsLoggedAndKeptAsideByTheFirstSave) {
  // Three cases count as damaged: a truncated object, an object with a wrong-typed field, and one
  // with an empty source.
  const std::vector<std::string> damaged = {
      R"({"source": "mirror", "instanceDirs": ["/srv/a"], "backupKeep": 30,)",
      R"({"source": "official", "backupKeep": "thirty", "instanceDirs": ["/srv/b"]})",
      R"({"source": "", "instanceDirs": ["/srv/c"]})"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    std::vector<std::string> lines;
    util::LogCapture capture([&](std::string_view line) { lines.emplace_back(line); });
    InitWith(text);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("下次保存设置前会把原文件留作 config.json.bad-"), std::string::npos)
        << lines[0];
    EXPECT_EQ(ReadConfigFile(), text);  // nothing happens to it before a save
    // The first save after loading is the one that copies the damaged file aside.
    Change([](Config& c) { c.onboarded = true; });
    EXPECT_TRUE(GetConfig().onboarded);
    EXPECT_NE(ReadConfigFile(), text);
    ASSERT_GE(lines.size(), 2u);
    // The last log line names the path of the copy.
    EXPECT_NE(lines.back().find("已留作 " + ConfigFile() + ".bad-"), std::string::npos)
        << lines.back();
    Change([](Config& c) { c.tosAccepted = true; });  // later saves keep nothing more
  }
  // The same root is reused in every iteration, so three copies with these contents show that each
  // damaged file got its own name and none was overwritten.
  std::vector<std::string> kept;
  for (const std::string& name : NamesWith(root_, "config.json.bad-")) {
    kept.push_back(*util::ReadFile(root_ + "/" + name));
  }
  // Compare by contents sorted, since the copy names do not follow the order above.
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = damaged;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
}

// A save that cannot reach the disk is an error; the old settings stay in force and
// nothing is left behind.
TEST_F(ConfigTest, FailedSaveKeepsTheOldValueAndReportsIt) {
  Init();
  // Saves 5, the value that must survive the failed change below.
  Change([](Config& c) { c.backupKeep = 5; });
  // config.json is now a folder that holds a file: the rename over it fails.
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  // With a directory at config.json, the final rename fails.
  std::filesystem::create_directories(ConfigFile());
  ASSERT_TRUE(util::WriteFile(ConfigFile() + "/keep", "x"));

  auto r = UpdateConfig([](Config& c) -> Status {
    c.backupKeep = 7;
    return Ok();
  });
  ASSERT_FALSE(r);
  // A failed save is reported with code 500.
  EXPECT_EQ(r.error().code(), 500);
  EXPECT_NE(r.error().message().find("保存设置失败，改动没有生效"), std::string::npos);
  // The old value stays in force after the failed save.
  EXPECT_EQ(BackupKeep(), 5);
  // Helpers that save report false and leave the live lists unchanged.
  EXPECT_FALSE(RememberInstanceDir("/srv/new"));
  EXPECT_TRUE(InstanceDirs().empty());
  EXPECT_FALSE(RememberRoot("/srv"));
  EXPECT_TRUE(GetConfig().roots.empty());
  EXPECT_FALSE(TrustHost("cdn.example", "modpack"));
  EXPECT_TRUE(GetConfig().trustedHosts.empty());
  // The temporary file of the failed save has been removed.
  EXPECT_EQ(NamesWith(root_, "config.json.tmp"), std::vector<std::string>{});
}

TEST_F(ConfigTest, FullDiskSaveFailsAndTheStoredValueSurvivesARestart) {
  // A 256 KiB filesystem; the test is skipped where one cannot be mounted.
  testsupport::SmallTmpfs disk(256 * 1024);
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  root_ = (disk.path() / "root").string();
  Init();
  Change([](Config& c) { c.backupKeep = 5; });
  disk.Fill();
  auto r = UpdateConfig([](Config& c) -> Status {
    c.backupKeep = 7;
    // 2000 entries of 100 bytes, about 200 KB, make the file too large for the filled disk.
    c.instanceDirs.assign(2000, std::string(100, 'd'));
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 500);
  EXPECT_EQ(BackupKeep(), 5);
  EXPECT_EQ(NamesWith(root_, "config.json.tmp"), std::vector<std::string>{});
  // A fresh load shows the file on disk still holds 5.
  ASSERT_TRUE(InitAt(root_));  // the next start reads what is on disk
  EXPECT_EQ(BackupKeep(), 5);
}

TEST_F(ConfigTest, MissingFileKeepsTheDefaults) {
  Init();
  EXPECT_EQ(GetConfig(), Config{});
  EXPECT_EQ(GetConfig().source, "auto");
}

// An unknown source is kept as loaded but treated like auto: mirror first, with neither
// only-policy.
TEST_F(ConfigTest, UnknownSourceIsLoadedAsIsAndNormalisedByTheNextChange) {
  InitWith(R"({"source": "fastest", "checkUpdateOnStart": true})");
  EXPECT_EQ(GetConfig().source, "fastest");
  EXPECT_EQ(GetConfig().updateRepo, kDefaultUpdateRepo);  // left out of the file
  EXPECT_TRUE(MirrorFirst());
  EXPECT_FALSE(MirrorOnly());
  EXPECT_FALSE(OfficialOnly());
  // A save rewrites an unknown source as auto.
  Config after = Change([](Config& c) { c.onboarded = true; });
  EXPECT_EQ(after.source, "auto");
  // Only source, updateRepo and fields set away from their defaults are written, in the order of
  // the settings record.
  EXPECT_EQ(ReadConfigFile(), "{\n  \"source\": \"auto\",\n  \"updateRepo\": \"" +
                                  std::string(kDefaultUpdateRepo) +
                                  "\",\n  \"checkUpdateOnStart\": true,\n  \"onboarded\": true\n}");
}

TEST_F(ConfigTest, SourcePolicies) {
  struct Case {
    std::string source;
    bool official_only, mirror_only, mirror_first;
  };
  Init();
  for (const Case& c : {Case{"auto", false, false, true}, Case{"mirror", false, true, true},
                        Case{"official", true, false, false}}) {
    SCOPED_TRACE(c.source);
    Change([&](Config& cfg) { cfg.source = c.source; });
    EXPECT_EQ(OfficialOnly(), c.official_only);
    EXPECT_EQ(MirrorOnly(), c.mirror_only);
    EXPECT_EQ(MirrorFirst(), c.mirror_first);
  }
}

TEST_F(ConfigTest, SaveAndLoadRoundTripEveryField) {
  Init();
  // Sets every field away from its default so that the round trip covers them all.
  Config want = Change([](Config& c) {
    c.source = "mirror";
    // With an empty cfApiKey, the key is left out of the file, which is why it is missing from the
    // list below.
    c.cfApiKey.clear();
    c.webhookUrl = "https://example.invalid/hook";
    c.updateRepo = "someone/fork";
    c.checkUpdateOnStart = true;
    c.listenLan = true;
    c.accessPasswordHash = "$2a$10$abc";
    c.minimizeToTray = true;
    c.serversDir = "/srv/mc";
    c.backupsDir = "/srv/backups";
    c.roots = {"/a", "/b"};
    c.backupKeep = 7;
    c.backupRoots = {"/c"};
    c.onboarded = true;
    c.tosAccepted = true;
    c.instanceDirs = {"/d"};
    c.chromeColor = "#a1b2c3";
    c.trustedHosts = {{.host = "cdn.example", .scope = "modpack", .at = util::WallClock().Now()}};
  });
  struct stat st;
  ASSERT_EQ(::stat(ConfigFile().c_str(), &st), 0);
  // The file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Keys in the order of the settings record.
  auto doc = util::ParseOrderedJSON(ReadConfigFile());
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "webhookUrl", "updateRepo",
                                            "checkUpdateOnStart", "listenLan", "accessPasswordHash",
                                            "minimizeToTray", "serversDir", "backupsDir", "roots",
                                            "backupKeep", "backupRoots", "onboarded", "tosAccepted",
                                            "instanceDirs", "chromeColor", "trustedHosts"}));
  ASSERT_TRUE(InitAt(root_));  // load again from the file
  EXPECT_EQ(GetConfig(), want);
}

TEST_F(ConfigTest, ModifierErrorChangesAndSavesNothing) {
  Init();
  auto r = UpdateConfig([](Config& c) -> Status {
    c.onboarded = true;
    // The modifier's error is returned as is, and the changes it made to the copy are dropped.
    return Error("不行");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不行");
  EXPECT_FALSE(GetConfig().onboarded);
  // Nothing is written, so the file that Init never created still does not exist.
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(ConfigTest, CopiesDoNotShareListsWithTheLiveValue) {
  Init();
  Change([](Config& c) { c.roots = {"/a"}; });
  Config copy = GetConfig();
  // Adding to the copy must not change the live roots list.
  copy.roots.push_back("/b");
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/a"});
}

TEST_F(ConfigTest, MovedServersAndBackupsFoldersAreRemembered) {
  Init();
  // Moving away from the empty value records nothing.
  Change([](Config& c) { c.serversDir = "/A/"; });
  EXPECT_TRUE(GetConfig().roots.empty());  // from empty: nothing to remember
  // Leaving "/A/" records it with the trailing separator removed.
  Change([](Config& c) { c.serversDir = "/B"; });
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/A"});
  Change([](Config& c) { c.serversDir = ""; });
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/A", "/B"}));
  // Leaving the default servers folder does not record it.
  Change([](Config& c) { c.serversDir = DefaultServersDir(); });
  Change([](Config& c) { c.serversDir = "/C"; });
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/A", "/B"}));  // default not kept

  Change([](Config& c) { c.backupsDir = "/X"; });
  Change([](Config& c) { c.backupsDir = "/Y"; });
  // The backups folder follows the same rule: the move from empty records nothing, and the move
  // from /X records /X.
  EXPECT_EQ(GetConfig().backupRoots, std::vector<std::string>{"/X"});
}

TEST_F(ConfigTest, RememberRootSkipsTheDefaultAndKnownFoldersWithoutWriting) {
  Init();
  // The default folder with or without a trailing separator, and the empty string, succeed without
  // writing the file.
  EXPECT_TRUE(RememberRoot(DefaultServersDir()));
  EXPECT_TRUE(RememberRoot(DefaultServersDir() + "/"));
  EXPECT_TRUE(RememberRoot(""));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  // Trailing separators are trimmed before storing.
  EXPECT_TRUE(RememberRoot("/data/servers/"));
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/data/servers"});
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  // A folder already known, here with two trailing separators, succeeds without a save, so the
  // removed file is not recreated.
  EXPECT_TRUE(RememberRoot("/data/servers//"));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  EXPECT_TRUE(RememberRoot("/DATA/servers"));  // letter case counts here
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/data/servers", "/DATA/servers"}));
}

TEST_F(ConfigTest, InstanceDirsIgnoreLetterCaseAndTrailingSeparators) {
  Init();
  // The first spelling is stored, without its trailing separator.
  EXPECT_TRUE(RememberInstanceDir("/Games/Srv/"));
  EXPECT_EQ(InstanceDirs(), std::vector<std::string>{"/Games/Srv"});
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  // Other spellings of a stored folder, differing in case or trailing separators, succeed without
  // a save.
  EXPECT_TRUE(RememberInstanceDir("/games/srv"));
  EXPECT_TRUE(RememberInstanceDir("/Games/Srv//"));
  EXPECT_TRUE(RememberInstanceDir(""));
  EXPECT_EQ(InstanceDirs(), std::vector<std::string>{"/Games/Srv"});
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  // Forgetting a folder that is not stored succeeds without writing.
  EXPECT_TRUE(ForgetInstanceDir("/other"));
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  // Removal matches ignoring case and trailing separators, and it saves.
  EXPECT_TRUE(ForgetInstanceDir("/GAMES/SRV/"));
  EXPECT_TRUE(InstanceDirs().empty());
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));
}

TEST_F(ConfigTest, RootsListsAreCleanedOrderedAndWithoutDuplicates) {
  Init();
  Change([](Config& c) {
    c.serversDir = "/s/";
    c.roots = {"/r1", "", "/s", "/r1/", "/r2"};
    c.backupsDir = "/b/";
    c.backupRoots = {"/b", "/old"};
  });
  // Instance roots list the default first, then serversDir, then the remembered roots, trimmed of
  // trailing separators, with empty entries and duplicates dropped.
  EXPECT_EQ(InstanceRoots(), (std::vector<std::string>{DefaultServersDir(), "/s", "/r1", "/r2"}));
  // Backup roots list backupsDir first, then the default, then remembered roots not already
  // listed.
  EXPECT_EQ(AllBackupRoots(), (std::vector<std::string>{"/b", DefaultBackupsDir(), "/old"}));
  EXPECT_EQ(ServersRoot(), "/s");
  EXPECT_EQ(BackupsRoot(), "/b");
  Change([](Config& c) {
    c.serversDir.clear();
    c.backupsDir.clear();
  });
  // Empty folders fall back to the defaults.
  EXPECT_EQ(ServersRoot(), DefaultServersDir());
  EXPECT_EQ(BackupsRoot(), DefaultBackupsDir());
}

TEST_F(ConfigTest, BackupKeepBounds) {
  Init();
  // 0 and negative values mean 10, values above 1000 become 1000, and values from 1 to 1000 pass
  // through.
  for (auto [set, want] : {std::pair{0, 10}, {-5, 10}, {5000, 1000}, {7, 7}, {1000, 1000}}) {
    SCOPED_TRACE(set);
    Change([set = set](Config& c) { c.backupKeep = set; });
    EXPECT_EQ(BackupKeep(), want);
  }
}

TEST_F(ConfigTest, TrustHostStoresTheCleanedHostOnce) {
  Init();
  // The host is trimmed, lowercased, and stripped of its trailing dot.
  EXPECT_TRUE(TrustHost("  CDN.Example.COM. ", "modpack"));
  auto hosts = GetConfig().trustedHosts;
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].host, "cdn.example.com");
  EXPECT_EQ(hosts[0].scope, "modpack");
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  // A host already stored is not added again, but the file is still rewritten.
  EXPECT_TRUE(TrustHost("cdn.example.com", "modpack"));
  EXPECT_EQ(GetConfig().trustedHosts.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));  // written again all the same
  // A host that is empty after cleaning succeeds but adds nothing.
  EXPECT_TRUE(TrustHost("  . ", "modpack"));
  EXPECT_TRUE(TrustHost("", "modpack"));
  EXPECT_EQ(GetConfig().trustedHosts.size(), 1u);

  auto trusted = TrustedHostFunc("modpack");
  EXPECT_TRUE(trusted("cdn.example.com"));
  // The check compares against the stored form exactly, so the caller must pass a cleaned host.
  EXPECT_FALSE(trusted("CDN.example.com"));
  // A stored host trusts only its own scope.
  EXPECT_FALSE(TrustedHostFunc("other")("cdn.example.com"));
  EXPECT_TRUE(TrustHost("late.example", "modpack"));
  EXPECT_TRUE(trusted("late.example"));  // the test reads the live settings
}

}  // namespace
}  // namespace th::app
