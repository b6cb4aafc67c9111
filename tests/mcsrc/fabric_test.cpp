// The Fabric metadata service through the mirror's copy and the official service.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

// The game list mixes an unstable snapshot and pre-release with three stable ids.
constexpr char kGame[] = R"([
  {"version": "25w14a", "stable": false}, {"version": "1.21.5", "stable": true},
  {"version": "1.20.1", "stable": true}, {"version": "1.8.9", "stable": true},
  {"version": "1.14 Pre-Release 1", "stable": false}])";
// The first loader is unstable and carries extra separator and build fields; the next two are
// stable.
constexpr char kLoaders[] = R"([
  {"loader": {"separator": ".", "build": 10, "version": "0.16.10", "stable": false}},
  {"loader": {"version": "0.16.9", "stable": true}},
  {"loader": {"version": "0.16.8", "stable": true}}])";

class FabricTest : public SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    // Every document is served both under the mirror's /fabric-meta prefix and at the official
    // root, so each source setting gets the same answers. The prefix is copied into a std::string
    // because + needs one operand to be a string.
    for (auto [fake, prefix] : {std::pair{&fakes->mirror, "/fabric-meta"}, {&fakes->fabric, ""}}) {
      std::string p = prefix;
      fake->Serve(p + "/v2/versions/game", kGame);
      fake->Serve(p + "/v2/versions/loader/1.21.5", kLoaders);
      fake->Serve(p + "/v2/versions/loader/1.20.1",
                  R"([{"loader": {"version": "0.15.0", "stable": false}},
                      {"loader": {"version": "0.14.9", "stable": false}}])");
      fake->Serve(p + "/v2/versions/loader/1.12.2", "[]");
      fake->Serve(
          p + "/v2/versions/installer",
          R"([{"version": "1.0.2", "stable": false}, {"version": "1.0.1", "stable": true}])");
    }
  }
};

// Only 1.21.5 and 1.20.1 come back: the unstable snapshot and pre-release are dropped, and so is
// the stable 1.8.9.
TEST_F(FabricTest, GameVersionsAreStableListedIdsNewestFirst) {
  auto versions = Make()->ListVersions(stop, "fabric", true);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions)[0].ID, "1.21.5");
  EXPECT_EQ((*versions)[1].ID, "1.20.1");
}

TEST_F(FabricTest, ServiceOrderFollowsTheSetting) {
  ExpectOneRequestBySource(fakes->mirror, "/fabric-meta/v2/versions/game", fakes->fabric,
                           "/v2/versions/game",
                           [&] { ASSERT_TRUE(Make()->FabricMCVersions(stop).ok()); });
  // Mirror only: a failing mirror is not replaced by the official service.
  SetSource("mirror");
  // Under "mirror" a 500 from the mirror is reported as is; the error names the mirror's host and
  // port.
  fakes->mirror.Status("/fabric-meta/v2/versions/game", 500);
  fakes->fabric.ClearRequests();
  auto r = Make()->FabricMCVersions(stop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "获取 Fabric 版本列表失败: " + fakes->mirror.HostPort() + ": HTTP 500");
  // No request at all reached the official fake.
  EXPECT_EQ(fakes->fabric.Count(""), 0u);
}

TEST_F(FabricTest, LoadersRecommendTheFirstStable) {
  auto s = Make();
  auto loaders = s->ListBuilds(stop, "fabric", "1.21.5");
  ASSERT_TRUE(loaders.ok()) << loaders.error().message();
  // Recommended goes to the first stable loader, 0.16.9, even though the unstable 0.16.10 is
  // listed first; the service's order is kept.
  EXPECT_EQ(*loaders,
            (std::vector<BuildInfo>{
                {.ID = "0.16.10"}, {.ID = "0.16.9", .Recommended = true}, {.ID = "0.16.8"}}));
  auto unstable = s->FabricLoaders(stop, "1.20.1");
  ASSERT_TRUE(unstable.ok());
  // With no stable loader in the list, no build is marked recommended.
  EXPECT_EQ(*unstable, (std::vector<BuildInfo>{{.ID = "0.15.0"}, {.ID = "0.14.9"}}));
  auto none = s->FabricLoaders(stop, "1.12.2");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "MC 1.12.2 暂无 Fabric 支持");
  // The setting is read on each call, so the Sources made earlier now asks the official fake. That
  // fake serves nothing for 1.19.4 and answers 404.
  SetSource("official");
  auto failed = s->FabricLoaders(stop, "1.19.4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "获取 Fabric Loader 列表失败: " + fakes->fabric.HostPort() + ": HTTP 404");
}

TEST_F(FabricTest, InstallerVersionIsTheFirstStableElseTheFirst) {
  SetSource("official");
  auto s = Make();
  // 1.0.1 is chosen because it is the first stable entry, although 1.0.2 is listed before it.
  EXPECT_EQ(*s->FabricInstallerVersion(stop), "1.0.1");
  fakes->fabric.Serve("/v2/versions/installer", R"([{"version": "1.0.3", "stable": false},
                                                    {"version": "1.0.2", "stable": false}])");
  // With no stable entry, the first entry, 1.0.3, is used.
  EXPECT_EQ(*s->FabricInstallerVersion(stop), "1.0.3");
  fakes->fabric.Serve("/v2/versions/installer", "[]");
  EXPECT_EQ(s->FabricInstallerVersion(stop).error().message(), "Fabric 安装器版本列表为空");
  fakes->fabric.Status("/v2/versions/installer", 500);
  EXPECT_EQ(s->FabricInstallerVersion(stop).error().message(),
            "获取 Fabric 安装器版本失败: " + fakes->fabric.HostPort() + ": HTTP 500");
}

TEST_F(FabricTest, ServerLauncherArtifact) {
  auto s = Make();
  // The launcher path embeds the game, loader and installer versions in that order.
  const std::string path = "/v2/versions/loader/1.21.5/0.16.9/1.0.1/server/jar";
  struct Case {
    const char* source;
    std::vector<std::string> urls;
  } cases[] = {
      {"auto", {fakes->mirror.URL("/fabric-meta" + path), fakes->fabric.URL(path)}},
      {"mirror", {fakes->mirror.URL("/fabric-meta" + path)}},
      {"official", {fakes->fabric.URL(path)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    auto a = s->FabricServerArtifact("1.21.5", "0.16.9", "1.0.1");
    ASSERT_TRUE(a.ok());
    // The artifact carries no checksum, only a lower size bound of 40960 bytes.
    EXPECT_EQ(*a, (Artifact{.URLs = c.urls,
                            .FileName = "fabric-server-mc.1.21.5-loader.0.16.9-launcher.1.0.1.jar",
                            .MinSize = 40960}));
  }
  // A loader value containing a path climb is rejected as a build number.
  EXPECT_EQ(s->FabricServerArtifact("1.21.5", "../../x", "1.0.1").error().message(),
            "构建号不合法: ../../x");
  // Fabric is refused by the generic download path and has its own artifact method.
  EXPECT_EQ(s->GenericArtifact(stop, "fabric", "1.21.5", "0.16.9").error().message(),
            "核心 fabric 不走通用下载流程");
}

}  // namespace
}  // namespace th::mcsrc::test
