// The Purpur API.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

class PurpurTest : public SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    auto& p = fakes->purpur;
    // 1.8.9 and 1.21.99 are expected to be dropped from the result.
    p.Serve("/v2/purpur", R"({"project": "purpur", "versions": ["1.12.2", "1.8.9", "1.21.4",
                                                                   "1.21.5", "1.21.99"]})");
    // "all" is not sorted, and "latest" names 2400, not the last entry.
    p.Serve("/v2/purpur/1.21.4",
            R"({"project": "purpur", "version": "1.21.4",
                "builds": {"latest": "2400", "all": ["2398", "2400", "2399"]}})");
    // Only 2400 and 2398 have build documents; 2399 does not.
    p.Serve("/v2/purpur/1.21.4/2400", R"({"build": "2400", "md5": "m2400"})");
    p.Serve("/v2/purpur/1.21.4/2398", R"({"build": "2398", "md5": "m2398"})");
  }
};

TEST_F(PurpurTest, VersionsFollowTheManifestWithLatestMarked) {
  auto versions = Make()->ListVersions(stop, "purpur", false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  ASSERT_EQ(versions->size(), 3u);
  // Type and the Latest mark come from the manifest: 1.21.5 is its latest release.
  EXPECT_EQ((*versions)[0], (MCVersion{.ID = "1.21.5", .Type = "release", .Latest = true}));
  EXPECT_EQ((*versions)[1].ID, "1.21.4");
  EXPECT_EQ((*versions)[2].ID, "1.12.2");
}

TEST_F(PurpurTest, BuildsReversedWithTheServiceLatestRecommended) {
  auto builds = Make()->ListBuilds(stop, "purpur", "1.21.4");
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  // The result is "all" reversed, 2399, 2400, 2398, without sorting; the recommended build is the
  // service's "latest" wherever it lands.
  EXPECT_EQ(*builds, (std::vector<BuildInfo>{
                         {.ID = "2399"}, {.ID = "2400", .Recommended = true}, {.ID = "2398"}}));
}

TEST_F(PurpurTest, LatestArtifactIsNamedByTheResolvedBuild) {
  auto s = Make();
  auto a = s->GenericArtifact(stop, "purpur", "1.21.4", "latest");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, (Artifact{.URLs = {fakes->purpur.URL("/v2/purpur/1.21.4/2400/download")},
                          .MD5 = "m2400",
                          .FileName = "purpur-1.21.4-2400.jar",
                          .MinSize = 1048576}));
  // Two requests: the version document to turn "latest" into 2400, then that build's document for
  // the MD5; the file name uses the resolved number.
  EXPECT_EQ(fakes->purpur.Count("GET"), 2u);

  auto given = s->PurpurArtifact(stop, "1.21.4", "2398");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->FileName, "purpur-1.21.4-2398.jar");
  EXPECT_EQ(given->MD5, "m2398");
}

TEST_F(PurpurTest, Errors) {
  auto& p = fakes->purpur;
  // A "latest" value that fails the build ID check is served here.
  p.Serve("/v2/purpur/1.20.1", R"({"builds": {"latest": "../x", "all": []}})");
  auto s = Make();
  std::string port = p.HostPort();
  struct Case {
    const char* version;
    const char* build;
    std::string message;
  } cases[] = {
      {"1.21.4", "2399", "获取 Purpur 构建信息失败: " + port + ": HTTP 404"},
      {"1.19.4", "", "获取 Purpur 最新构建失败: " + port + ": HTTP 404"},
      {"1.20.1", "latest", "构建号不合法: ../x"},
  };
  // 2399 fails on its build document; an empty build is resolved like "latest" and fails on the
  // version document; ../x fails the build ID check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = s->PurpurArtifact(stop, c.version, c.build);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.message);
  }
  auto builds = s->PurpurBuilds(stop, "1.19.4");
  ASSERT_FALSE(builds.ok());
  EXPECT_EQ(builds.error().message(), "获取 Purpur 构建列表失败: " + port + ": HTTP 404");
  // Each listing wraps its errors with its own prefix.
  p.Status("/v2/purpur", 500);
  auto versions = s->PurpurVersions(stop);
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error().message(), "获取 Purpur 版本列表失败: " + port + ": HTTP 500");
}

}  // namespace
}  // namespace th::mcsrc::test
