// The Mohist project API for mohist and banner.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc::test {
namespace {

class MohistTest : public SourcesTest {
 protected:
  // 1.20.1's builds are unordered and dated in three different offsets; 1.21 has an empty list.
  void SetUp() override {
    SourcesTest::SetUp();
    ServeManifest();
    auto& m = fakes->mohist;
    m.Serve("/project/mohist/versions",
            R"([{"name": "1.16.5"}, {"name": "1.20.1"}, {"name": "1.12.2"}, {"name": "1.7.10"}])");
    m.Serve("/project/mohist/1.20.1/builds", R"([
        {"id": 7, "file_sha256": "s7", "build_date": "2024-03-05T23:30:00-02:00"},
        {"id": 12, "file_sha256": "s12", "build_date": "2024-04-01T01:00:00+08:00"},
        {"id": 9, "file_sha256": "s9", "build_date": "2024-03-10T00:00:00Z"}])");
    m.Serve("/project/mohist/1.21/builds", "[]");
    m.Serve("/project/banner/versions", R"([{"name": "1.20.1"}])");
    m.Serve("/project/banner/1.20.1/builds",
            R"([{"id": 12, "file_sha256": "b12", "build_date": "2024-01-02T03:04:05+00:00"}])");
  }
};

TEST_F(MohistTest, VersionsAndBuildsWithDatesInTheirOwnOffset) {
  auto s = Make();
  auto versions = s->ListVersions(stop, "mohist", false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  // 1.7.10 is expected to be dropped and the rest ordered newest first, 1.20.1 before 1.12.2,
  // whatever the service order.
  ASSERT_EQ(versions->size(), 3u);
  EXPECT_EQ((*versions)[0].ID, "1.20.1");
  EXPECT_EQ((*versions)[2].ID, "1.12.2");
  auto builds = s->ListBuilds(stop, "mohist", "1.20.1");
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  // The label is the date part of build_date as written, not converted to UTC: build 12's 01:00 at
  // +08:00 is 2024-03-31 in UTC yet stays 2024-04-01, and build 7's 23:30 at -02:00 stays
  // 2024-03-05. Builds go by id descending with only the newest recommended.
  EXPECT_EQ(*builds, (std::vector<BuildInfo>{{"12", "2024-04-01", true},
                                             {"9", "2024-03-10", false},
                                             {"7", "2024-03-05", false}}));
  EXPECT_EQ(s->ListVersions(stop, "banner", false)->size(), 1u);
}

TEST_F(MohistTest, Artifacts) {
  auto s = Make();
  auto banner = s->GenericArtifact(stop, "banner", "1.20.1", "12");
  ASSERT_TRUE(banner.ok()) << banner.error().message();
  // The download URL is the build path plus /download, and with no name in the API the file name
  // is project-version-build.jar.
  EXPECT_EQ(*banner,
            (Artifact{.URLs = {fakes->mohist.URL("/project/banner/1.20.1/builds/12/download")},
                      .SHA256 = "b12",
                      .FileName = "banner-1.20.1-12.jar",
                      .MinSize = 1048576}));
  auto latest = s->GenericArtifact(stop, "mohist", "1.20.1", "latest");
  ASSERT_TRUE(latest.ok());
  EXPECT_EQ(latest->FileName, "mohist-1.20.1-12.jar");
  EXPECT_EQ(latest->SHA256, "s12");
  EXPECT_EQ(s->GenericArtifact(stop, "mohist", "1.20.1", "9")->SHA256, "s9");
}

TEST_F(MohistTest, Errors) {
  // Build 1 has no file_sha256 and a build_date that is not a timestamp; the 1.16.5 list is then
  // expected to fail with a JSON parse error.
  fakes->mohist.Serve("/project/mohist/1.16.5/builds", R"([{"id": 1, "build_date": "yesterday"}])");
  auto s = Make();
  std::string port = fakes->mohist.HostPort();
  struct Case {
    const char* project;
    const char* version;
    const char* build;
    std::string message;
  } cases[] = {
      {"mohist", "1.21", "latest", "MC 1.21 暂无 mohist 构建"},
      {"mohist", "1.20.1", "07", "未找到 mohist 构建 #07"},
      {"banner", "1.19.4", "", "获取 banner 构建列表失败: " + port + ": HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // "07" does not match build 7, so ids are compared as strings; banner 1.19.4 fails on the
    // build list before its empty build is looked at.
    auto a = s->mohistArtifact(stop, c.project, c.version, c.build);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.message);
  }
  auto bad = s->ListBuilds(stop, "mohist", "1.16.5");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("获取 mohist 构建列表失败: JSON 解析失败: ", 0), 0u)
      << bad.error().message();
  // Version-list errors carry their own prefix and the host:port of the failing service.
  fakes->mohist.Status("/project/banner/versions", 404);
  EXPECT_EQ(s->mohistVersions(stop, "banner").error().message(),
            "获取 banner 版本列表失败: " + port + ": HTTP 404");
}

}  // namespace
}  // namespace th::mcsrc::test
