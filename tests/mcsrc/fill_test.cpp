// The PaperMC download API: paper, folia, velocity and waterfall.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

class FillTest : public SourcesTest {
 protected:
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    auto& paper = fakes->paper;
    // The list holds pre-release ids, a release candidate, 1.21.99 (which is not in the manifest),
    // 1.8.9, and 1.20.1 twice.
    paper.Serve("/v3/projects/paper/versions", R"({"project": {"id": "paper"}, "versions": [
        {"version": {"id": "1.21.5-pre2"}}, {"version": {"id": "1.21.4-rc1"}},
        {"version": {"id": "1.20.1"}}, {"version": {"id": "1.21.4"}},
        {"version": {"id": "1.21.99"}}, {"version": {"id": "1.21"}},
        {"version": {"id": "1.8.9"}}, {"version": {"id": "1.20.1"}}]})");
    // Proxy ids are not game versions; they are listed as the service gives them.
    paper.Serve("/v3/projects/velocity/versions", R"({"versions": [
        {"version": {"id": "3.4.0-SNAPSHOT"}}, {"version": {"id": "1.21.4-rc1"}},
        {"version": {"id": "3.3.0-SNAPSHOT"}}]})");
    // The builds are out of order. Build 123 is ALPHA and its name has a directory part, and build
    // 100 has only a mappings download.
    paper.Serve("/v3/projects/paper/versions/1.21.4/builds", R"([
        {"id": 99, "channel": "STABLE", "downloads": {"server:default": {
           "name": "paper-1.21.4-99.jar", "url": "https://fill-data/99.jar", "size": 1,
           "checksums": {"sha256": "s99"}}}},
        {"id": 123, "channel": "ALPHA", "downloads": {"server:default": {
           "name": "dir/paper-1.21.4-123.jar", "url": "https://fill-data/123.jar",
           "checksums": {"sha256": "s123"}}}},
        {"id": 100, "channel": "STABLE", "downloads": {"mojang-mappings": {
           "name": "m.txt", "url": "https://fill-data/m.txt"}}}])");
    // Build 124 from the latest endpoint is absent from the full list, which shows that the latest
    // build comes only from this endpoint.
    paper.Serve("/v3/projects/paper/versions/1.21.4/builds/latest",
                R"({"id": 124, "channel": "BETA", "downloads": {"server:default": {
           "name": "paper-1.21.4-124.jar", "url": "https://fill-data/124.jar",
           "checksums": {"sha256": "s124"}}}})");
    paper.Serve("/v3/projects/folia/versions/1.20.1/builds", "[]");
  }
};

TEST_F(FillTest, PaperVersionsDropPreReleasesAndFollowTheManifest) {
  auto s = Make();
  auto versions = s->ListVersions(stop, "paper", true);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  // The result follows manifest order and lists 1.20.1 once; 1.21.99, the pre-release ids and
  // 1.8.9 are left out.
  EXPECT_EQ(IDs(*versions), (std::vector<std::string>{"1.21.4", "1.21", "1.20.1"}));
  for (const MCVersion& v : *versions) {
    EXPECT_EQ(v.Type, "release");
    EXPECT_FALSE(v.Latest);
    // With the true argument, entries get only the release type, with no latest mark and no
    // release time from the manifest.
    EXPECT_EQ(v.ReleaseTime, "");
  }
}

TEST_F(FillTest, ProxyVersionsAreTheServiceListEvenWithoutManifest) {
  // The manifest fails with 503 for the whole test.
  fakes->meta.Status(kManifestPath, 503);
  auto s = Make();
  auto versions = s->ListVersions(stop, "velocity", false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  // Velocity's ids come back unfiltered and in service order, even though the manifest is
  // unavailable.
  EXPECT_EQ(IDs(*versions),
            (std::vector<std::string>{"3.4.0-SNAPSHOT", "1.21.4-rc1", "3.3.0-SNAPSHOT"}));
  // The id lists that need the manifest fail with its error.
  auto paper = s->ListVersions(stop, "paper", false);
  ASSERT_FALSE(paper.ok());
  EXPECT_EQ(paper.error().message().rfind("获取 Minecraft 版本清单失败: ", 0), 0u);
}

TEST_F(FillTest, LatestReleaseIsMarkedInIdLists) {
  fakes->paper.Serve(
      "/v3/projects/paper/versions",
      R"({"versions": [{"version": {"id": "1.21.5"}}, {"version": {"id": "1.21.4"}}]})");
  auto versions = Make()->ListVersions(stop, "paper", false);
  ASSERT_TRUE(versions.ok());
  ASSERT_EQ(versions->size(), 2u);
  // With false, 1.21.5 matches the manifest's latest release and is marked; 1.21.4 is not.
  EXPECT_TRUE((*versions)[0].Latest);
  EXPECT_FALSE((*versions)[1].Latest);
}

TEST_F(FillTest, BuildsHighestFirstWithChannelLabels) {
  auto builds = Make()->ListBuilds(stop, "paper", "1.21.4");
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  // Builds are ordered by number, 123, 100, then 99. The highest is flagged whatever its channel,
  // and build 100 is listed although it has no server download.
  EXPECT_EQ(*builds,
            (std::vector<BuildInfo>{
                {"123", "ALPHA", true}, {"100", "STABLE", false}, {"99", "STABLE", false}}));
  auto empty = Make()->ListBuilds(stop, "folia", "1.20.1");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(FillTest, ArtifactOfOneBuild) {
  auto a = Make()->GenericArtifact(stop, "paper", "1.21.4", "123");
  ASSERT_TRUE(a.ok()) << a.error().message();
  // The file name drops the dir/ part of the download name. MinSize is 262144 for this core.
  EXPECT_EQ(*a, (Artifact{.URLs = {"https://fill-data/123.jar"},
                          .SHA256 = "s123",
                          .FileName = "paper-1.21.4-123.jar",
                          .MinSize = 262144}));
}

TEST_F(FillTest, LatestAsksTheLatestEndpointOnly) {
  // An empty build value is treated the same as latest.
  for (const char* build : {"latest", ""}) {
    SCOPED_TRACE(build);
    fakes->paper.ClearRequests();
    auto a = Make()->GenericArtifact(stop, "paper", "1.21.4", build);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->URLs, std::vector<std::string>{"https://fill-data/124.jar"});
    // Exactly one request goes to the latest endpoint, and none goes to the full build list.
    EXPECT_EQ(fakes->paper.Count("GET", "/v3/projects/paper/versions/1.21.4/builds/latest"), 1u);
    EXPECT_EQ(fakes->paper.Count("GET", "/v3/projects/paper/versions/1.21.4/builds"), 0u);
  }
}

TEST_F(FillTest, ArtifactErrors) {
  fakes->paper.Serve("/v3/projects/waterfall/versions/1.21/builds", R"([{"id": 5,
      "downloads": {"server:default": {"name": "..", "url": "https://fill-data/5.jar"}}}])");
  fakes->paper.Status("/v3/projects/folia/versions/1.21/builds/latest", 500);
  auto s = Make();
  std::string port = fakes->paper.HostPort();
  struct Case {
    const char* core;
    const char* version;
    const char* build;
    std::string message;
  } cases[] = {
      {"paper", "1.21.4", "0123", "未找到 paper 构建 #0123"},
      {"paper", "1.21.4", "100", "paper 构建 #100 缺少服务端下载信息"},
      {"paper", "1.20.1", "7", "获取 paper 构建列表失败: " + port + ": HTTP 404"},
      {"folia", "1.21", "latest", "获取 folia 最新构建失败: " + port + ": HTTP 500"},
      {"waterfall", "1.21", "5", "文件名不合法: .."},
      {"paper", "../x", "1", "游戏版本号不合法: ../x"},
      {"paper", "1.21.4", "1/..", "构建号不合法: 1/.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto a = s->GenericArtifact(stop, c.core, c.version, c.build);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.message);
  }
  EXPECT_EQ(fakes->paper.Count("GET", "/v3/projects/paper/versions/../x/builds"), 0u);
}

TEST_F(FillTest, VersionListFailureNamesTheProject) {
  fakes->paper.Status("/v3/projects/waterfall/versions", 500);
  auto r = Make()->ListVersions(stop, "waterfall", false);
  ASSERT_FALSE(r.ok());
  // The error names the project whose list failed.
  EXPECT_EQ(r.error().message(),
            "获取 waterfall 版本列表失败: " + fakes->paper.HostPort() + ": HTTP 500");
}

}  // namespace
}  // namespace th::mcsrc::test
