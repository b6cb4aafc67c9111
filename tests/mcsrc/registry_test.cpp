/*
 * Checks the static core table and its JSON, then runs every registered core through ListVersions,
 * ListBuilds and GenericArtifact against the fake services. RegistryTest::ServeAll loads each fake
 * with the smallest documents a core needs to list one version and one build. Kinds and fixed Java
 * majors are checked as lookups by id, and unknown ids are expected to fail before any request.
 */
#include "mcsrc/registry.h"

#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

// Twelve entries in display order; vanilla's JSON shows the key order id, name, tag, desc, kind.
TEST(Registry, TwelveCoresInDisplayOrder) {
  std::vector<CoreInfo> cores = Cores();
  ASSERT_EQ(cores.size(), 12u);
  std::vector<std::string> ids;
  for (const CoreInfo& c : cores) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"vanilla", "paper", "purpur", "leaves", "folia",
                                           "fabric", "neoforge", "forge", "mohist", "banner",
                                           "velocity", "waterfall"}));
  EXPECT_EQ(
      util::Dump(ToJson(cores[0])),
      R"({"id":"vanilla","name":"Vanilla 原版","tag":"纯净","desc":"Mojang 官方服务端，原汁原味","kind":"game"})");
  EXPECT_EQ(cores[3].Tag, "插件\u00B7仿原版");
  EXPECT_EQ(cores[9].Desc, "Mohist 团队出品，Fabric 模组与 Bukkit 插件共存");
}

// Lookups are case-sensitive: "Paper" is not a core; an unknown or empty id reads as kind "game"
// with fixed Java 0, the same as a core without a fixed Java.
TEST(Registry, KindsAndFixedJava) {
  struct Case {
    const char* core;
    bool valid;
    const char* kind;
    int java;
  } cases[] = {
      {"vanilla", true, "game", 0},     {"mohist", true, "hybrid", 0},
      {"banner", true, "hybrid", 0},    {"velocity", true, "proxy", 21},
      {"waterfall", true, "proxy", 17}, {"neoforge", true, "game", 0},
      {"Paper", false, "game", 0},      {"", false, "game", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.core);
    EXPECT_EQ(ValidCore(c.core), c.valid);
    EXPECT_EQ(KindOf(c.core), c.kind);
    EXPECT_EQ(FixedJavaOf(c.core), c.java);
  }
}

// MCVersion always writes latest, even false, but omits an empty releaseTime; BuildInfo omits an
// empty label and a false recommended.
TEST(Registry, JsonOfVersionsAndBuildsLeavesOutEmptyFields) {
  EXPECT_EQ(util::Dump(ToJson(MCVersion{.ID = "1.21", .Type = "release"})),
            R"({"id":"1.21","type":"release","latest":false})");
  EXPECT_EQ(util::Dump(ToJson(
                MCVersion{.ID = "1.21", .Type = "release", .Latest = true, .ReleaseTime = "t"})),
            R"({"id":"1.21","type":"release","latest":true,"releaseTime":"t"})");
  EXPECT_EQ(util::Dump(ToJson(BuildInfo{.ID = "7"})), R"({"id":"7"})");
  EXPECT_EQ(util::Dump(ToJson(BuildInfo{.ID = "7", .Label = "STABLE", .Recommended = true})),
            R"({"id":"7","label":"STABLE","recommended":true})");
}

class RegistryTest : public SourcesTest {
 protected:
  // One small document per service, enough for every core to list a version and
  // a build.
  void ServeAll() {
    ServeManifest();
    auto& f = *fakes;
    // One build entry shared by the four projects on the paper fake; the v3 versions and builds
    // paths are built per project.
    const std::string one_fill = R"([{"id": 1, "channel": "STABLE", "downloads": {"server:default":
        {"name": "x.jar", "url": "https://fill-data/x.jar", "checksums": {"sha256": "s"}}}}])";
    for (const char* p : {"paper", "folia", "velocity", "waterfall"}) {
      std::string project = p;
      // Velocity's listed version differs from the other three.
      std::string version = project == "velocity" ? "3.4.0-SNAPSHOT" : "1.21.4";
      f.paper.Serve("/v3/projects/" + project + "/versions",
                    R"({"versions": [{"version": {"id": ")" + version + R"("}}]})");
      f.paper.Serve("/v3/projects/" + project + "/versions/" + version + "/builds", one_fill);
    }
    f.purpur.Serve("/v2/purpur", R"({"versions": ["1.21.4"]})");
    f.purpur.Serve("/v2/purpur/1.21.4", R"({"builds": {"latest": "5", "all": ["5"]}})");
    f.purpur.Serve("/v2/purpur/1.21.4/5", R"({"md5": "m"})");
    f.leaves.Serve("/v2/projects/leaves", R"({"versions": ["1.21.4"]})");
    f.leaves.Serve(
        "/v2/projects/leaves/versions/1.21.4/builds",
        R"({"builds": [{"build": 3, "downloads": {"application": {"name": "l.jar"}}}]})");
    // The fabric listing has one stable game version and one stable loader.
    f.fabric.Serve("/v2/versions/game", R"([{"version": "1.21.4", "stable": true}])");
    f.fabric.Serve("/v2/versions/loader/1.21.4",
                   R"([{"loader": {"version": "0.16.9", "stable": true}}])");
    // Forge and NeoForge get only their official documents, enough because the test below sets the
    // source to "official".
    f.forge_files.Serve("/net/minecraftforge/forge/promotions_slim.json",
                        R"({"promos": {"1.20.1-latest": "47.3.0"}})");
    f.forge_maven.Serve("/net/minecraftforge/forge/maven-metadata.xml",
                        "<metadata><versioning><versions><version>1.20.1-47.3.0</version>"
                        "</versions></versioning></metadata>");
    f.neo_maven.Serve("/releases/net/neoforged/neoforge/maven-metadata.xml",
                      "<metadata><versioning><versions><version>20.2.1</version>"
                      "</versions></versioning></metadata>");
    // Mohist and banner share one path layout on one fake.
    for (const char* project : {"mohist", "banner"}) {
      f.mohist.Serve(std::string("/project/") + project + "/versions", R"([{"name": "1.20.1"}])");
      f.mohist.Serve(std::string("/project/") + project + "/1.20.1/builds",
                     R"([{"id": 4, "build_date": "2024-01-01T00:00:00Z"}])");
    }
  }
};

TEST_F(RegistryTest, EveryCoreListsVersionsAndBuildsFromTheFakes) {
  ServeAll();
  SetSource("official");
  auto s = Make();
  // Each core takes its last listed version and first build; vanilla lists no builds, so "latest"
  // is passed for it.
  for (const CoreInfo& core : Cores()) {
    SCOPED_TRACE(core.ID);
    auto versions = s->ListVersions(stop, core.ID, false);
    ASSERT_TRUE(versions.ok()) << versions.error().message();
    ASSERT_FALSE(versions->empty());
    const std::string& version = versions->back().ID;
    auto builds = s->ListBuilds(stop, core.ID, version);
    ASSERT_TRUE(builds.ok()) << builds.error().message();
    EXPECT_EQ(builds->empty(), core.ID == "vanilla");
    std::string build = builds->empty() ? "latest" : builds->front().ID;
    auto artifact = s->GenericArtifact(stop, core.ID, version, build);
    // Vanilla, fabric, forge and neoforge are expected to refuse the generic download path with a
    // message naming the core.
    bool generic =
        core.ID != "vanilla" && core.ID != "fabric" && core.ID != "forge" && core.ID != "neoforge";
    if (generic) {
      ASSERT_TRUE(artifact.ok()) << artifact.error().message();
      EXPECT_FALSE(artifact->URLs.empty());
      EXPECT_FALSE(artifact->FileName.empty());
    } else {
      ASSERT_FALSE(artifact.ok());
      EXPECT_EQ(artifact.error().message(), "核心 " + core.ID + " 不走通用下载流程");
    }
  }
}

TEST_F(RegistryTest, VanillaStillListsWithTheFakesStoppedAndTheCacheFilePresent) {
  ServeAll();
  // The online call leaves the manifest cache file; the second Sources gets the stopped endpoints
  // and the same clock, so its vanilla list must come from that file.
  ASSERT_TRUE(Make()->ListVersions(stop, "vanilla", false).ok());
  Endpoints stopped = fakes->endpoints();
  StopFakes();
  Sources s({.endpoints = stopped, .clock = &clock});
  auto versions = s.ListVersions(stop, "vanilla", false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  // 18 versions are expected from the cached manifest, and vanilla still lists no builds.
  EXPECT_EQ(versions->size(), 18u);
  auto builds = s.ListBuilds(stop, "vanilla", "1.21.4");
  ASSERT_TRUE(builds.ok());
  EXPECT_TRUE(builds->empty());
}

// Unknown ids fail with the same message in all three entry points, and the paper fake gets no
// request.
TEST_F(RegistryTest, UnknownCoreErrors) {
  auto s = Make();
  EXPECT_EQ(s->ListVersions(stop, "Paper", false).error().message(), "未知核心类型: Paper");
  EXPECT_EQ(s->ListBuilds(stop, "spigot", "1.21").error().message(), "未知核心类型: spigot");
  EXPECT_EQ(s->GenericArtifact(stop, "bukkit", "1.21", "").error().message(),
            "未知核心类型: bukkit");
  EXPECT_EQ(fakes->paper.Count(""), 0u);
}

}  // namespace
}  // namespace th::mcsrc::test
