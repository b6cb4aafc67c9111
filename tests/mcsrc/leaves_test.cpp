// The Leaves API.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

class LeavesTest : public SourcesTest {
 protected:
  // 1.21.4's builds are out of order and mixed: 41 has an empty downloads object, 42 is
  // experimental and its file name holds a '+'; 1.20.1 has no builds.
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    auto& l = fakes->leaves;
    l.Serve("/v2/projects/leaves", R"({"project_id": "leaves", "versions": ["1.20.1", "1.21.4"]})");
    l.Serve("/v2/projects/leaves/versions/1.21.4/builds", R"({"builds": [
        {"build": 40, "channel": "default",
         "downloads": {"application": {"name": "leaves-1.21.4.jar", "sha256": "h40"}}},
        {"build": 42, "channel": "experimental",
         "downloads": {"application": {"name": "leaves-1.21.4+42.jar", "sha256": "h42"}}},
        {"build": 41, "channel": "default", "downloads": {}}]})");
    l.Serve("/v2/projects/leaves/versions/1.20.1/builds", R"({"builds": []})");
  }
};

TEST_F(LeavesTest, VersionsAndBuilds) {
  auto s = Make();
  auto versions = s->ListVersions(stop, "leaves", false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  ASSERT_EQ(versions->size(), 2u);
  // The service lists 1.20.1 first, yet 1.21.4 is expected first: newest first.
  EXPECT_EQ((*versions)[0].ID, "1.21.4");
  auto builds = s->ListBuilds(stop, "leaves", "1.21.4");
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  // Builds come back by build number descending, labelled by channel; the newest is recommended
  // even on the experimental channel, and 41 is listed though it has no download.
  EXPECT_EQ(*builds,
            (std::vector<BuildInfo>{
                {"42", "experimental", true}, {"41", "default", false}, {"40", "default", false}}));
}

TEST_F(LeavesTest, ArtifactOfLatestAndOfAGivenBuild) {
  auto s = Make();
  // "latest" resolves to 42, the highest build; the '+' in the file name is escaped as %2B in the
  // URL but kept in FileName, and MinSize is 1 MiB.
  auto latest = s->GenericArtifact(stop, "leaves", "1.21.4", "latest");
  ASSERT_TRUE(latest.ok()) << latest.error().message();
  EXPECT_EQ(*latest, (Artifact{.URLs = {fakes->leaves.URL(
                                   "/v2/projects/leaves/versions/1.21.4/builds/42/downloads/"
                                   "leaves-1.21.4%2B42.jar")},
                               .SHA256 = "h42",
                               .FileName = "leaves-1.21.4+42.jar",
                               .MinSize = 1048576}));
  auto given = s->GenericArtifact(stop, "leaves", "1.21.4", "40");
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->FileName, "leaves-1.21.4.jar");
  EXPECT_EQ(given->SHA256, "h40");
}

TEST_F(LeavesTest, Errors) {
  auto s = Make();
  struct Case {
    const char* version;
    const char* build;
    std::string message;
  } cases[] = {
      {"1.20.1", "latest", "MC 1.20.1 暂无 Leaves 构建"},
      {"1.21.4", "042", "未找到 Leaves 构建 #042"},
      {"1.21.4", "41", "Leaves 构建 #41 缺少下载信息"},
      {"1.19.4", "1", "获取 Leaves 构建列表失败: " + fakes->leaves.HostPort() + ": HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // "042" is expected not to find 42, so builds are matched as strings; 1.19.4 has no served
    // path and its 404 is wrapped with the host:port.
    auto a = s->LeavesArtifact(stop, c.version, c.build);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.message);
  }
  // Unlike Forge, an empty Leaves build list is an error from ListBuilds too.
  auto empty = s->ListBuilds(stop, "leaves", "1.20.1");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "MC 1.20.1 暂无 Leaves 构建");
}

}  // namespace
}  // namespace th::mcsrc::test
