#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.h"
#include "util/json.h"

namespace th::app {
namespace {

class ConfigTest : public AppTest {
 protected:
  // Sets one field through UpdateConfig.
  template <typename F>
  Config Change(F f) {
    auto r = UpdateConfig([&](Config& c) -> Status {
      f(c);
      return Ok();
    });
    EXPECT_TRUE(r);
    return r ? *r : Config{};
  }
};

TEST_F(ConfigTest, FilesThatKeepTheDefaults) {
  for (std::string text :
       {std::string("{}"), std::string(R"({"source": "", "listenLan": true})"),
        std::string("not json"), std::string(R"({"source": 5})"),
        std::string(R"({"source": "mirror", "listenLan": "yes"})"),
        std::string(R"({"source": "mirror", "backupKeep": 1.5})"), std::string("[]")}) {
    SCOPED_TRACE(text);
    InitWith(text);
    EXPECT_EQ(GetConfig(), Config{});
    EXPECT_EQ(GetConfig().updateRepo, kDefaultUpdateRepo);
    EXPECT_EQ(ReadConfigFile(), text);  // untouched until the next change
  }
}

TEST_F(ConfigTest, MissingFileKeepsTheDefaults) {
  Init();
  EXPECT_EQ(GetConfig(), Config{});
  EXPECT_EQ(GetConfig().source, "auto");
}

TEST_F(ConfigTest, UnknownSourceIsLoadedAsIsAndNormalisedByTheNextChange) {
  InitWith(R"({"source": "fastest", "checkUpdateOnStart": true})");
  EXPECT_EQ(GetConfig().source, "fastest");
  EXPECT_EQ(GetConfig().updateRepo, kDefaultUpdateRepo);  // left out of the file
  EXPECT_TRUE(MirrorFirst());
  EXPECT_FALSE(MirrorOnly());
  EXPECT_FALSE(OfficialOnly());
  Config after = Change([](Config& c) { c.onboarded = true; });
  EXPECT_EQ(after.source, "auto");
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
  Config want = Change([](Config& c) {
    c.source = "mirror";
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
    return Error("不行");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "不行");
  EXPECT_FALSE(GetConfig().onboarded);
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
}

TEST_F(ConfigTest, CopiesDoNotShareListsWithTheLiveValue) {
  Init();
  Change([](Config& c) { c.roots = {"/a"}; });
  Config copy = GetConfig();
  copy.roots.push_back("/b");
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/a"});
}

TEST_F(ConfigTest, MovedServersAndBackupsFoldersAreRemembered) {
  Init();
  Change([](Config& c) { c.serversDir = "/A/"; });
  EXPECT_TRUE(GetConfig().roots.empty());  // from empty: nothing to remember
  Change([](Config& c) { c.serversDir = "/B"; });
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/A"});
  Change([](Config& c) { c.serversDir = ""; });
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/A", "/B"}));
  Change([](Config& c) { c.serversDir = DefaultServersDir(); });
  Change([](Config& c) { c.serversDir = "/C"; });
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/A", "/B"}));  // default not kept

  Change([](Config& c) { c.backupsDir = "/X"; });
  Change([](Config& c) { c.backupsDir = "/Y"; });
  EXPECT_EQ(GetConfig().backupRoots, std::vector<std::string>{"/X"});
}

TEST_F(ConfigTest, RememberRootSkipsTheDefaultAndKnownFoldersWithoutWriting) {
  Init();
  RememberRoot(DefaultServersDir());
  RememberRoot(DefaultServersDir() + "/");
  RememberRoot("");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  RememberRoot("/data/servers/");
  EXPECT_EQ(GetConfig().roots, std::vector<std::string>{"/data/servers"});
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  RememberRoot("/data/servers//");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  RememberRoot("/DATA/servers");  // letter case counts here
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/data/servers", "/DATA/servers"}));
}

TEST_F(ConfigTest, InstanceDirsIgnoreLetterCaseAndTrailingSeparators) {
  Init();
  RememberInstanceDir("/Games/Srv/");
  EXPECT_EQ(InstanceDirs(), std::vector<std::string>{"/Games/Srv"});
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  RememberInstanceDir("/games/srv");
  RememberInstanceDir("/Games/Srv//");
  RememberInstanceDir("");
  EXPECT_EQ(InstanceDirs(), std::vector<std::string>{"/Games/Srv"});
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  ForgetInstanceDir("/other");
  EXPECT_FALSE(std::filesystem::exists(ConfigFile()));
  ForgetInstanceDir("/GAMES/SRV/");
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
  EXPECT_EQ(InstanceRoots(), (std::vector<std::string>{DefaultServersDir(), "/s", "/r1", "/r2"}));
  EXPECT_EQ(AllBackupRoots(), (std::vector<std::string>{"/b", DefaultBackupsDir(), "/old"}));
  EXPECT_EQ(ServersRoot(), "/s");
  EXPECT_EQ(BackupsRoot(), "/b");
  Change([](Config& c) {
    c.serversDir.clear();
    c.backupsDir.clear();
  });
  EXPECT_EQ(ServersRoot(), DefaultServersDir());
  EXPECT_EQ(BackupsRoot(), DefaultBackupsDir());
}

TEST_F(ConfigTest, BackupKeepBounds) {
  Init();
  for (auto [set, want] : {std::pair{0, 10}, {-5, 10}, {5000, 1000}, {7, 7}, {1000, 1000}}) {
    SCOPED_TRACE(set);
    Change([set = set](Config& c) { c.backupKeep = set; });
    EXPECT_EQ(BackupKeep(), want);
  }
}

TEST_F(ConfigTest, TrustHostStoresTheCleanedHostOnce) {
  Init();
  TrustHost("  CDN.Example.COM. ", "modpack");
  auto hosts = GetConfig().trustedHosts;
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0].host, "cdn.example.com");
  EXPECT_EQ(hosts[0].scope, "modpack");
  ASSERT_TRUE(std::filesystem::remove(ConfigFile()));
  TrustHost("cdn.example.com", "modpack");
  EXPECT_EQ(GetConfig().trustedHosts.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(ConfigFile()));  // written again all the same
  TrustHost("  . ", "modpack");
  TrustHost("", "modpack");
  EXPECT_EQ(GetConfig().trustedHosts.size(), 1u);

  auto trusted = TrustedHostFunc("modpack");
  EXPECT_TRUE(trusted("cdn.example.com"));
  EXPECT_FALSE(trusted("CDN.example.com"));
  EXPECT_FALSE(TrustedHostFunc("other")("cdn.example.com"));
  TrustHost("late.example", "modpack");
  EXPECT_TRUE(trusted("late.example"));  // the test reads the live settings
}

}  // namespace
}  // namespace th::app
