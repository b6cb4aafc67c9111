// NeoForge: game versions from the manifest, the mirror's build list with maven
// fallback, version prefixes and the installer.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

// Metadata path under /releases on the neo_maven fake.
constexpr char kNeoForgeMaven[] = "/releases/net/neoforged/neoforge/maven-metadata.xml";
constexpr char kNeoForgeSHA1[] = "89abcdef0123456789abcdef0123456789abcdef";

class NeoForgeTest : public SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    // 1.20.2 has only beta builds with full installer paths; 1.21 has stable builds with short
    // paths, which show the mirror's own installerPath being taken as given.
    fakes->mirror.Serve("/neoforge/list/1.20.2", R"([
        {"version": "20.2.1-beta", "rawVersion": "neoforge-20.2.1-beta", "mcversion": "1.20.2",
         "installerPath": "/maven/net/neoforged/neoforge/20.2.1-beta/neoforge-20.2.1-beta-installer.jar"},
        {"version": "20.2.3-beta", "rawVersion": "neoforge-20.2.3-beta", "mcversion": "1.20.2",
         "installerPath": "/maven/net/neoforged/neoforge/20.2.3-beta/neoforge-20.2.3-beta-installer.jar"}])");
    fakes->mirror.Serve("/neoforge/list/1.21", R"([
        {"version": "21.0.1", "installerPath": "/maven/a.jar"},
        {"version": "21.0.2", "installerPath": "/maven/b.jar"}])");
    fakes->neo_maven.Serve(kNeoForgeMaven, R"(<metadata><versioning><versions>
        <version>20.2.1-beta</version><version>20.2.3-beta</version>
        <version>21.0.1</version><version>21.0.2</version><version>21.0.10-beta</version>
        <version>21.1.1</version><version>26.1.0.1-beta</version><version>26.10.1</version>
        </versions></versioning></metadata>)");
    // Only 21.0.2 has a checksum file.
    fakes->neo_maven.Serve(
        "/releases/net/neoforged/neoforge/21.0.2/neoforge-21.0.2-installer.jar.sha1", kNeoForgeSHA1);
  }
};

// 1.x.y maps to "x.y." with a missing patch read as 0 (1.21 gives 21.0., 1.20 gives 20.0.); an id
// without the leading "1.", such as 26.1, keeps its numbers and gets both a '.' and a '-' form.
TEST(NeoPrefixes, FromGameVersion) {
  struct Case {
    const char* version;
    std::vector<std::string> want;
  } cases[] = {
      {"1.20.2", {"20.2."}}, {"1.21", {"21.0."}},          {"1.21.10", {"21.10."}},
      {"1.20", {"20.0."}},   {"26.1", {"26.1.", "26.1-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(mcToNeoPrefixes(c.version), c.want);
  }
}

TEST_F(NeoForgeTest, VersionsAreReleasesFrom1202) {
  auto versions = Make()->ListVersions(stop, "neoforge", true);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  std::vector<std::string> ids;
  for (const MCVersion& v : *versions) ids.push_back(v.ID);
  // Only releases from 1.20.2 on, newest first; 1.20.3 is not in the fixture manifest, and the
  // first entry is marked latest with the fixture's release time.
  EXPECT_EQ(ids, (std::vector<std::string>{"1.21.5", "1.21.4", "1.21.1", "1.21", "1.20.6", "1.20.5",
                                           "1.20.4", "1.20.2"}));
  EXPECT_TRUE((*versions)[0].Latest);
  EXPECT_EQ((*versions)[0].ReleaseTime, "2024-01-01T00:00:00+00:00 1.21.5");
}

TEST_F(NeoForgeTest, NoVersionsWhileTheManifestLacks1202) {
  // A manifest without 1.20.2 yields an empty, successful list.
  fakes->meta.Serve(kManifestPath, R"({"latest": {"release": "1.20.1"}, "versions": [
      {"id": "1.20.1", "type": "release"}, {"id": "1.12.2", "type": "release"}]})");
  auto versions = Make()->NeoMCVersions(stop);
  ASSERT_TRUE(versions.ok());
  EXPECT_TRUE(versions->empty());
}

TEST_F(NeoForgeTest, MirrorBuildsRecommendOnlyANonBetaNewest) {
  auto s = Make();
  // All-beta mirror list: newest first and none recommended.
  auto beta = s->NeoBuilds(stop, "1.20.2");
  ASSERT_TRUE(beta.ok()) << beta.error().message();
  EXPECT_EQ(beta->builds, (std::vector<BuildInfo>{{.ID = "20.2.3-beta"}, {.ID = "20.2.1-beta"}}));
  EXPECT_EQ(beta->installer_paths.at("20.2.3-beta"),
            "/maven/net/neoforged/neoforge/20.2.3-beta/neoforge-20.2.3-beta-installer.jar");
  auto stable = s->ListBuilds(stop, "neoforge", "1.21");
  ASSERT_TRUE(stable.ok());
  // Here the newest, 21.0.2, is not a beta and is recommended; maven is not asked while the mirror
  // list answers.
  EXPECT_EQ(*stable,
            (std::vector<BuildInfo>{{.ID = "21.0.2", .Recommended = true}, {.ID = "21.0.1"}}));
  EXPECT_EQ(fakes->neo_maven.Count(""), 0u);
}

// On the maven path the newest matching version is recommended even as a beta and no installer
// paths are known; the mirror is asked only when the setting is not "official".
TEST_F(NeoForgeTest, MavenFallbackRecommendsItsNewestEvenABeta) {
  struct Case {
    const char* source;
    const char* version;
    std::vector<BuildInfo> want;
  } cases[] = {
      {"official", "1.20.2", {{.ID = "20.2.3-beta", .Recommended = true}, {.ID = "20.2.1-beta"}}},
      // No mirror list for 1.21.1: maven takes over under every setting.
      {"mirror", "1.21.1", {{.ID = "21.1.1", .Recommended = true}}},
      {"auto", "1.21.1", {{.ID = "21.1.1", .Recommended = true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    fakes->mirror.ClearRequests();
    auto r = Make()->NeoBuilds(stop, c.version);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->builds, c.want);
    EXPECT_TRUE(r->installer_paths.empty());
    EXPECT_EQ(fakes->mirror.Count("") == 0, std::string(c.source) == "official");
  }
  SetSource("official");
  auto s = Make();
  // Maven versions are filtered by prefix in document order: 21.1.1 fails "21.0.", and 26.10.1
  // fails "26.1." because the dot must follow directly.
  EXPECT_EQ(*s->neoMavenVersions(stop, "1.21"),
            (std::vector<std::string>{"21.0.1", "21.0.2", "21.0.10-beta"}));
  EXPECT_EQ(*s->neoMavenVersions(stop, "26.1"), std::vector<std::string>{"26.1.0.1-beta"});
}

TEST_F(NeoForgeTest, BuildErrors) {
  SetSource("official");
  auto s = Make();
  // With no maven version under 1.19.4's prefix the empty list is an error, unlike Forge's empty
  // success.
  EXPECT_EQ(s->NeoBuilds(stop, "1.19.4").error().message(),
            "获取 NeoForge 构建列表失败: 该版本暂无 NeoForge 构建");
  fakes->neo_maven.Status(kNeoForgeMaven, 500);
  // A maven failure under "official" carries the maven host:port and status.
  EXPECT_EQ(s->NeoBuilds(stop, "1.20.2").error().message(),
            "获取 NeoForge 构建列表失败: " + fakes->neo_maven.HostPort() + ": HTTP 500");
}

TEST_F(NeoForgeTest, InstallerArtifact) {
  auto s = Make();
  std::string official =
      fakes->neo_maven.URL("/releases/net/neoforged/neoforge/21.0.2/neoforge-21.0.2-installer.jar");
  std::string mirror_default =
      fakes->mirror.URL("/maven/net/neoforged/neoforge/21.0.2/neoforge-21.0.2-installer.jar");
  struct Case {
    const char* source;
    const char* path;
    std::vector<std::string> urls;
  } cases[] = {
      {"auto", "/maven/b.jar", {fakes->mirror.URL("/maven/b.jar"), official}},
      {"auto", "", {mirror_default, official}},
      {"mirror", "", {mirror_default}},
      {"official", "/maven/b.jar", {official}},
      // A path that would move the mirror URL to another host is not taken.
      {"auto", "@127.0.0.2/x.jar", {mirror_default, official}},
  };
  // The mirror URL uses the given installer path, or the default maven layout when it is empty;
  // the official URL is built from the version alone and follows under "auto". Appended after
  // host:port, a leading '@' would turn them into user info, so that path is replaced by the
  // default.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " " + c.path);
    SetSource(c.source);
    auto a = s->NeoInstallerArtifact(stop, "21.0.2", c.path);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->URLs, c.urls);
    EXPECT_EQ(a->FileName, "neoforge-21.0.2-installer.jar");
    EXPECT_EQ(a->MinSize, 524288);
  }
  SetSource("official");
  // The checksum comes from the maven .sha1 file; 21.0.1 has none and gets an empty SHA1.
  EXPECT_EQ(s->NeoInstallerArtifact(stop, "21.0.2", "")->SHA1, kNeoForgeSHA1);
  EXPECT_EQ(s->NeoInstallerArtifact(stop, "21.0.1", "")->SHA1, "");
}

}  // namespace
}  // namespace th::mcsrc::test
