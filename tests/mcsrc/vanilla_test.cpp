// The manifest cache and fallbacks, the mirror order, vanilla versions, the
// order-and-floor step and one version's metadata, against local fakes.
#include <gtest/gtest.h>

#include "mcsrc/fixture.h"
#include "util/files.h"

namespace th::mcsrc::test {
namespace {

using VanillaTest = SourcesTest;

// The manifest stays in memory for ten minutes: at 599 seconds the second call reuses the first
// fetch, even though it asks for snapshots this time. One more second brings the total to 600, and
// the next call fetches again, so the GET count goes from 1 to 2.
TEST_F(VanillaTest, ManifestIsFetchedOnceWithinTenMinutes) {
  SetSource("official");
  ServeManifest();
  auto s = Make();
  ASSERT_TRUE(s->vanillaVersions(stop, false).ok());
  clock.Advance(std::chrono::seconds(599));
  ASSERT_TRUE(s->vanillaVersions(stop, true).ok());
  EXPECT_EQ(fakes->meta.Count("GET", kManifestPath), 1u);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(s->vanillaVersions(stop, false).ok());
  EXPECT_EQ(fakes->meta.Count("GET", kManifestPath), 2u);
}

// The manifest is written to the cache file exactly as served. A second Sources over the same
// cache folder then lists versions with every fake stopped, which shows the list can come from
// that file alone.
TEST_F(VanillaTest, CacheFileServesVersionsWithTheFakesStopped) {
  ServeManifest();
  std::string served = ManifestJSON(fakes->meta.base());
  {
    // The block scope ends this service before the offline one is built over the same cache
    // folder.
    auto s = Make();
    ASSERT_TRUE(s->vanillaVersions(stop, false).ok());
    EXPECT_EQ(util::ReadFile(s->manifestCachePath()).value_or(""), served);
  }
  EXPECT_EQ(Make()->manifestCachePath(), (root / "cache" / "version_manifest_v2.json").string());
  // The endpoints are taken before StopFakes, so the new Sources aims at the same addresses, which
  // are now closed.
  Endpoints stopped = fakes->endpoints();
  StopFakes();
  Sources s({.endpoints = stopped, .cache_dir = (root / "cache").string(), .clock = &clock});
  auto versions = s.vanillaVersions(stop, false);
  ASSERT_TRUE(versions.ok()) << versions.error().message();
  EXPECT_EQ(versions->front().ID, "1.21.5");
  EXPECT_EQ(versions->back().ID, "1.12.2");
}

// With no server and no cache file, the error message starts with the manifest-failure prefix;
// rfind at position 0 is a starts-with test. LatestRelease gives an empty string instead of an
// error.
TEST_F(VanillaTest, NoNetworkAndNoCacheIsTheManifestError) {
  auto s = Make();
  StopFakes();
  auto versions = s->vanillaVersions(stop, false);
  ASSERT_FALSE(versions.ok());
  EXPECT_EQ(versions.error().message().rfind("获取 Minecraft 版本清单失败: ", 0), 0u)
      << versions.error().message();
  EXPECT_EQ(s->LatestRelease(stop), "");
}

TEST_F(VanillaTest, EmptyManifestNeitherServesNorOverwritesTheCache) {
  SetSource("official");
  fakes->meta.Serve(kManifestPath, R"({"latest": {}, "versions": []})");
  auto s = Make();
  auto none = s->vanillaVersions(stop, false);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "获取 Minecraft 版本清单失败: 清单解析失败");

  std::string good = ManifestJSON(fakes->meta.base());
  ASSERT_TRUE(util::WriteFile(s->manifestCachePath(), good).ok());
  auto versions = s->vanillaVersions(stop, false);
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(versions->front().ID, "1.21.5");
  EXPECT_EQ(*util::ReadFile(s->manifestCachePath()), good);
}

TEST_F(VanillaTest, ManifestSourceFollowsTheSetting) {
  std::string doc = ManifestJSON(fakes->meta.base());
  fakes->mirror.Serve(kManifestPath, doc);
  fakes->meta.Serve(kManifestPath, doc);
  // Both fakes serve the same document, so the call succeeds whichever host the setting sends it
  // to.
  ExpectOneRequestBySource(fakes->mirror, kManifestPath, fakes->meta, kManifestPath,
                           [&] { ASSERT_TRUE(Make()->vanillaVersions(stop, false).ok()); });
  // Mirror first: a failing mirror hands over to the official service.
  SetSource("auto");
  // The mirror answers 502 and the official log is cleared first, so the single count comes only
  // from this call's fallback.
  fakes->mirror.Status(kManifestPath, 502);
  fakes->meta.ClearRequests();
  ASSERT_TRUE(Make()->vanillaVersions(stop, false).ok());
  EXPECT_EQ(fakes->meta.Count("GET", kManifestPath), 1u);
}

// URLPair lists the mirror before the official file host for "auto" and gives a single URL for
// "official" or "mirror". A URL on a host Sources does not know, here the paper fake, comes back
// alone in every mode.
TEST_F(VanillaTest, URLPairOrdersMirrorAndOfficialBySetting) {
  auto s = Make();
  std::string official = fakes->files.URL("/v1/objects/abc/server.jar");
  std::string mirror = fakes->mirror.URL("/v1/objects/abc/server.jar");
  std::string other = fakes->paper.URL("/v1/objects/abc/server.jar");
  struct Case {
    const char* source;
    std::vector<std::string> want;
  } cases[] = {{"auto", {mirror, official}}, {"official", {official}}, {"mirror", {mirror}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    SetSource(c.source);
    EXPECT_EQ(s->URLPair(official), c.want);
    EXPECT_EQ(s->URLPair(other), std::vector<std::string>{other});
  }
  // MirrorSwap also maps the old metadata host and the download host onto the mirror and keeps the
  // path.
  EXPECT_EQ(s->MirrorSwap(fakes->old_meta.URL("/x.json")), fakes->mirror.URL("/x.json"));
  EXPECT_EQ(s->MirrorSwap(fakes->download.URL("/y")), fakes->mirror.URL("/y"));
}

// Fixed loopback ports stand in for the hosts, so host matching can be checked without running
// fakes, and the source is always "auto".
TEST(MirrorSwap, MatchesOnlyWholeHosts) {
  Sources s({.endpoints = {.version_service = "http://127.0.0.1:1",
                           .file_host = "http://127.0.0.1:2",
                           .old_meta_host = "http://127.0.0.1:3",
                           .download_host = "http://127.0.0.1:4",
                           .mirror = "http://127.0.0.1:9"},
             .cache_dir = "/nonexistent",
             .source = [] { return std::string("auto"); }});
  // Port 10 begins with the same characters as the port-1 service but is left alone, so the match
  // is on the whole host, not a text prefix.
  EXPECT_EQ(s.MirrorSwap("http://127.0.0.1:10/a"), "http://127.0.0.1:10/a");
  EXPECT_EQ(s.MirrorSwap("http://127.0.0.1:1/a"), "http://127.0.0.1:9/a");
  // A bare host with no path is swapped too.
  EXPECT_EQ(s.MirrorSwap("http://127.0.0.1:2"), "http://127.0.0.1:9");
  // Port 20 begins like the port-2 file host, but URLPair returns only the original URL.
  EXPECT_EQ(s.URLPair("http://127.0.0.1:20/a"), std::vector<std::string>{"http://127.0.0.1:20/a"});
}

// Without snapshots there are 18 releases, newest first, ending at 1.12.2, and only the first one
// is marked Latest. With snapshots, the newest snapshot leads and carries Latest. Snapshots below
// the floor, and old betas, are dropped.
TEST_F(VanillaTest, VersionsEndAtTheFloorAndSnapshotsOnlyWhenAsked) {
  ServeManifest();
  auto s = Make();
  auto releases = s->vanillaVersions(stop, false);
  ASSERT_TRUE(releases.ok());
  EXPECT_EQ(IDs(*releases),
            (std::vector<std::string>{"1.21.5", "1.21.4", "1.21.1", "1.21", "1.20.6", "1.20.5",
                                      "1.20.4", "1.20.2", "1.20.1", "1.20", "1.19.4", "1.18.2",
                                      "1.18", "1.17.1", "1.17", "1.16.5", "1.13", "1.12.2"}));
  EXPECT_EQ((*releases)[0], (MCVersion{.ID = "1.21.5",
                                       .Type = "release",
                                       .Latest = true,
                                       .ReleaseTime = "2024-01-01T00:00:00+00:00 1.21.5"}));
  EXPECT_FALSE((*releases)[1].Latest);

  auto all = s->vanillaVersions(stop, true);
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids = IDs(*all);
  EXPECT_EQ(ids.size(), 22u);  // 18 releases and 4 snapshots above the floor
  EXPECT_EQ(ids.front(), "25w14a");
  EXPECT_TRUE((*all)[0].Latest);
  EXPECT_EQ((*all)[0].Type, "snapshot");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "23w31a"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "17w45a"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "b1.7.3"), ids.end());
}

// The given ids are put in manifest order, newest first. The repeated 1.20.1 is kept once, "nope"
// is dropped as unknown, and 1.8.9 is dropped as below 1.12.2.
TEST_F(VanillaTest, OrderAndFloorKeepsListedIdsNewestFirst) {
  ServeManifest();
  auto s = Make();
  auto ids = s->orderAndFloor(stop, {"1.8.9", "1.20.1", "1.21", "1.20.1", "nope", "1.12.2"});
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"1.21", "1.20.1", "1.12.2"}));
}

// This manifest has no 1.12.2, so orderAndFloor keeps 1.8.9 and even the beta. vanillaVersions
// without snapshots still leaves out the old_beta entry.
TEST_F(VanillaTest, NoFloorWhenTheManifestLacksIt) {
  fakes->meta.Serve(kManifestPath, R"({"latest": {"release": "1.20.1"}, "versions": [
      {"id": "1.20.1", "type": "release"}, {"id": "1.8.9", "type": "release"},
      {"id": "b1.7.3", "type": "old_beta"}]})");
  auto s = Make();
  EXPECT_EQ(*s->orderAndFloor(stop, {"1.8.9", "b1.7.3", "1.20.1"}),
            (std::vector<std::string>{"1.20.1", "1.8.9", "b1.7.3"}));
  EXPECT_EQ(IDs(*s->vanillaVersions(stop, false)), (std::vector<std::string>{"1.20.1", "1.8.9"}));
}

// JavaMajor is 17 when the file gives it. It is 8 for 1.16.5 when the file has no javaVersion, and
// 21 for 1.20.6 when the file gives 0. With source set to "official", each version file is fetched
// from the metadata fake.
TEST_F(VanillaTest, VersionMetaReadsJavaAndServerDownload) {
  ServeManifest();
  auto& meta = fakes->meta;
  std::string jar = fakes->files.URL("/v1/objects/s1/server.jar");
  meta.Serve("/v1/packages/1.20.1.json",
             Json{{"javaVersion", {{"majorVersion", 17}}},
                  {"downloads", {{"server", {{"url", jar}, {"sha1", "s1"}}}}}}
                 .dump());
  meta.Serve("/v1/packages/1.16.5.json",
             Json{{"downloads", {{"server", {{"url", jar}, {"sha1", "s2"}}}}}}.dump());
  meta.Serve("/v1/packages/1.20.6.json", Json{{"javaVersion", {{"majorVersion", 0}}},
                                              {"downloads", {{"server", {{"url", jar}}}}}}
                                             .dump());
  meta.Serve("/v1/packages/b1.7.3.json", R"({"downloads": {"client": {"url": "x"}}})");
  SetSource("official");
  auto s = Make();

  auto m = s->GetVersionMeta(stop, "1.20.1");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->ID, "1.20.1");
  EXPECT_EQ(m->JavaMajor, 17);
  EXPECT_EQ(m->ServerURL, jar);
  EXPECT_EQ(m->ServerSHA1, "s1");
  EXPECT_EQ(s->GetVersionMeta(stop, "1.16.5")->JavaMajor, 8);
  EXPECT_EQ(s->GetVersionMeta(stop, "1.20.6")->JavaMajor, 21);

  struct Case {
    const char* id;
    const char* message;
  } errors[] = {
      {"9.9", "未知的 Minecraft 版本: 9.9"},
      {"b1.7.3", "版本 b1.7.3 没有官方服务端"},
  };
  // An id missing from the manifest and a version whose downloads have no server entry each give
  // their own message.
  for (const Case& c : errors) {
    SCOPED_TRACE(c.id);
    auto r = s->GetVersionMeta(stop, c.id);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // 1.13 is in the manifest but its version file is not served, so the 404 is reported with the
  // fake's host and port.
  auto missing = s->GetVersionMeta(stop, "1.13");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "获取版本 1.13 元数据失败: " + fakes->meta.HostPort() + ": HTTP 404");
}

// No source is set here, and the meta fake logs no request for the version file, so it comes from
// the mirror.
TEST_F(VanillaTest, VersionFileAndServerJarGoThroughTheMirrorFirst) {
  ServeManifest();
  std::string jar = fakes->files.URL("/v1/objects/s1/server.jar");
  fakes->mirror.Serve("/v1/packages/1.21.json",
                      Json{{"downloads", {{"server", {{"url", jar}, {"sha1", "ff"}}}}}}.dump());
  auto s = Make();
  auto m = s->GetVersionMeta(stop, "1.21");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(fakes->meta.Count("GET", "/v1/packages/1.21.json"), 0u);
  // The file has no javaVersion, and 1.21 gets 21.
  EXPECT_EQ(m->JavaMajor, 21);
  // The artifact tries the mirror copy of the jar first, then the original URL. It takes its SHA1
  // from the version file and expects at least 1048576 bytes, which is 1 MiB.
  EXPECT_EQ(s->VanillaServerArtifact(*m),
            (Artifact{.URLs = {fakes->mirror.URL("/v1/objects/s1/server.jar"), jar},
                      .SHA1 = "ff",
                      .FileName = "server.jar",
                      .MinSize = 1048576}));
  EXPECT_EQ(s->LatestRelease(stop), "1.21.5");
}

}  // namespace
}  // namespace th::mcsrc::test
