// Forge: promotions, the mirror's lists, the maven metadata fallback, installers.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

// Promotions document on the forge_files fake; its "<game>-latest" and "<game>-recommended" keys
// give the game versions under the official source and mark the recommended build.
constexpr char kPromos[] = "/net/minecraftforge/forge/promotions_slim.json";
constexpr char kForgeMaven[] = "/net/minecraftforge/forge/maven-metadata.xml";
// Expected checksum under the official source: kSHA1File's digest differs from it only in letter
// case, so the digest must come out lower-cased and without the file name that follows it.
constexpr char kForgeSHA1[] = "0123456789abcdef0123456789abcdef01234567";
// A maven checksum file may name the file after the digest.
constexpr char kSHA1File[] =
    "0123456789ABCDEF0123456789abcdef01234567  forge-1.20.1-47.3.0-installer.jar\n";

class ForgeTest : public SourcesTest {
 protected:
  // Every test starts with all three Forge services answering; tests then switch single paths to
  // an error status with Status() to steer the fallbacks.
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    fakes->forge_files.Serve(kPromos, R"({"homepage": "x", "promos": {
        "1.20.1-latest": "47.3.0", "1.20.1-recommended": "47.2.0",
        "1.8.9-latest": "11.15.1.2318", "1.19.4-latest": "45.3.0"}})");
    // The expected game-version lists keep only 1.20.1 and 1.19.4, so 1.21.99 and 1.7.10 here,
    // like 1.8.9 in the promotions, must be left out.
    fakes->mirror.Serve("/forge/minecraft", R"(["1.20.1", "1.19.4", "1.21.99", "1.7.10"])");
    // Entries are out of build order (10, 12, 11); kBuilds1201 expects them by build number
    // descending: 12 gives 47.3.0, 11 gives 47.2.20, 10 gives 47.2.0. Only installer jar hashes
    // count: h4730 becomes 47.3.0's SHA1, while the changelog and mdk entries do not count, and
    // 47.2.20 lists no files.
    fakes->mirror.Serve("/forge/minecraft/1.20.1", R"([
        {"build": 10, "version": "47.2.0", "mcversion": "1.20.1", "files": [
           {"format": "jar", "category": "installer", "hash": "h4720"},
           {"format": "zip", "category": "mdk", "hash": "mdk"}]},
        {"build": 12, "version": "47.3.0", "mcversion": "1.20.1", "files": [
           {"format": "txt", "category": "changelog", "hash": "c"},
           {"format": "jar", "category": "installer", "hash": "h4730"}]},
        {"build": 11, "version": "47.2.20", "mcversion": "1.20.1", "files": []}])");
    // 1.20.10-1.0 must not match game version 1.20.1, so the match needs the dash after the
    // version; the three 1.20.1 builds are expected in the reverse of their order here.
    fakes->forge_maven.Serve(kForgeMaven, R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata><groupId>net.minecraftforge</groupId><artifactId>forge</artifactId>
  <versioning><versions>
    <version>1.19.4-45.3.0</version><version>1.20.1-47.2.0</version>
    <version>1.20.1-47.2.20</version><version>1.20.10-1.0</version>
    <version>1.20.1-47.3.0</version>
  </versions></versioning></metadata>)");
    // Only 47.3.0 has a checksum file; 47.2.20's installer has none.
    fakes->forge_maven.Serve(
        "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar.sha1",
        kSHA1File);
  }

  std::vector<std::string> IDs(const std::vector<MCVersion>& versions) {
    std::vector<std::string> ids;
    for (const MCVersion& v : versions) ids.push_back(v.ID);
    return ids;
  }
};

// 47.2.0 is recommended because the promotions map 1.20.1-recommended to it; the latest promotion,
// 47.3.0, marks nothing.
const std::vector<BuildInfo> kBuilds1201 = {
    {.ID = "47.3.0"}, {.ID = "47.2.20"}, {.ID = "47.2.0", .Recommended = true}};

// Make() runs once and SetSource() afterwards, so a changed source setting is expected to act on
// later calls of the same object.
TEST_F(ForgeTest, GameVersionsFromTheMirrorElsePromotionKeys) {
  auto s = Make();
  auto mirror = s->ListVersions(stop, "forge", false);
  ASSERT_TRUE(mirror.ok()) << mirror.error().message();
  EXPECT_EQ(IDs(*mirror), (std::vector<std::string>{"1.20.1", "1.19.4"}));

  SetSource("official");
  fakes->mirror.ClearRequests();
  auto official = s->ForgeMCVersions(stop);
  ASSERT_TRUE(official.ok());
  EXPECT_EQ(*official, (std::vector<std::string>{"1.20.1", "1.19.4"}));
  // Under "official" the mirror must not be asked at all.
  EXPECT_EQ(fakes->mirror.Count(""), 0u);

  SetSource("auto");
  // With the mirror list failing, "auto" falls back to the promotion keys; only when both fail
  // does the combined error appear.
  fakes->mirror.Status("/forge/minecraft", 502);
  EXPECT_EQ(*s->ForgeMCVersions(stop), (std::vector<std::string>{"1.20.1", "1.19.4"}));
  fakes->forge_files.Status(kPromos, 404);
  EXPECT_EQ(s->ForgeMCVersions(stop).error().message(),
            "无法获取 Forge 支持版本列表（镜像与官方源均失败）");
}

TEST_F(ForgeTest, BuildsFromTheMirrorSortedByBuildNumber) {
  auto builds = Make()->ListBuilds(stop, "forge", "1.20.1");
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  EXPECT_EQ(*builds, kBuilds1201);
  // A good mirror list answers alone; the maven metadata is not fetched.
  EXPECT_EQ(fakes->forge_maven.Count("GET", kForgeMaven), 0u);
}

TEST_F(ForgeTest, BuildsFallBackToMavenMetadata) {
  struct Case {
    const char* source;
    bool break_mirror;
  } cases[] = {{"official", false}, {"mirror", true}, {"auto", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    if (c.break_mirror) fakes->mirror.Status("/forge/minecraft/1.20.1", 500);
    fakes->mirror.ClearRequests();
    auto builds = Make()->ForgeBuilds(stop, "1.20.1");
    ASSERT_TRUE(builds.ok()) << builds.error().message();
    EXPECT_EQ(*builds, kBuilds1201);
    // The mirror is asked only when the setting is not "official".
    EXPECT_EQ(fakes->mirror.Count("") > 0, c.break_mirror);
  }
  // An empty mirror list also hands over to maven; no maven match is no error.
  SetSource("auto");
  fakes->mirror.Serve("/forge/minecraft/1.18.2", "[]");
  auto none = Make()->ForgeBuilds(stop, "1.18.2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ForgeTest, BuildListErrorWrapsTheMirrorErrorFirst) {
  // Both sources fail; the message carries the mirror's failure, not the maven one.
  fakes->forge_maven.Status(kForgeMaven, 500);
  fakes->mirror.Status("/forge/minecraft/1.20.1", 502);
  auto s = Make();
  EXPECT_EQ(s->ForgeBuilds(stop, "1.20.1").error().message(),
            "获取 Forge 构建列表失败: " + fakes->mirror.HostPort() + ": HTTP 502");
  SetSource("official");
  EXPECT_EQ(s->ForgeBuilds(stop, "1.20.1").error().message(),
            "获取 Forge 构建列表失败: 已配置仅官方源");
  // Truncated XML: ForgeBuilds still reports only the mirror reason, while forgeMavenVersions,
  // called directly, reports the parse failure.
  fakes->forge_maven.Serve(kForgeMaven, "<metadata><versioning>");
  auto bad = s->ForgeBuilds(stop, "1.20.1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "获取 Forge 构建列表失败: 已配置仅官方源");
  EXPECT_EQ(s->forgeMavenVersions(stop, "1.20.1").error().message().rfind("XML 解析失败: ", 0), 0u);
}

TEST_F(ForgeTest, InstallerArtifactByTheSetting) {
  auto s = Make();
  // Under "auto" the mirror URL comes first and the maven URL second, and the mirror list's
  // installer hash is taken over the maven checksum file.
  std::string mirror_url = fakes->mirror.URL(
      "/forge/download?mcversion=1.20.1&version=47.3.0&category=installer&format=jar");
  std::string maven_url = fakes->forge_maven.URL(
      "/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-installer.jar");
  struct Case {
    const char* source;
    std::vector<std::string> urls;
    std::string sha1;
  } cases[] = {
      {"auto", {mirror_url, maven_url}, "h4730"},
      {"mirror", {mirror_url}, "h4730"},
      // Without the mirror's list the maven checksum file verifies the installer.
      {"official", {maven_url}, kForgeSHA1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    auto a = s->ForgeInstallerArtifact(stop, "1.20.1", "47.3.0");
    ASSERT_TRUE(a.ok()) << a.error().message();
    // MinSize 524288 is 512 KiB for every Forge installer here.
    EXPECT_EQ(*a, (Artifact{.URLs = c.urls,
                            .SHA1 = c.sha1,
                            .FileName = "forge-1.20.1-47.3.0-installer.jar",
                            .MinSize = 524288}));
  }
  // No checksum anywhere: the artifact carries none.
  auto bare = s->ForgeInstallerArtifact(stop, "1.20.1", "47.2.20");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->SHA1, "");
  // A build ID holding a path element is rejected with the CheckBuildID message.
  EXPECT_EQ(s->ForgeInstallerArtifact(stop, "1.20.1", "../47").error().message(),
            "构建号不合法: ../47");
}

}  // namespace
}  // namespace th::mcsrc::test
