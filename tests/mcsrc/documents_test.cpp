/*
 * Checks the readers that turn service replies (JSON lists and objects, and Maven metadata XML)
 * into plain records. Each reader returns either the records or an error. The cases show several
 * rules: unknown fields are ignored, and missing optional objects give empty members. A field of
 * the wrong type fails the whole document with a message that starts with the JSON or XML parse
 * prefix. List entries keep the order they have in the document.
 */
#include "mcsrc/documents.h"

#include <gtest/gtest.h>

namespace th::mcsrc {
namespace {

TEST(Documents, FillBuildReadsDownloadsByName) {
  // The second build has an empty downloads object and no time field, and it still parses; the
  // first build's extra time field is ignored.
  auto builds = ParseFillBuilds(Json::parse(R"([
    {"id": 7, "channel": "STABLE", "time": "x",
     "downloads": {"server:default": {"name": "paper-1.21.4-7.jar", "size": 51000000,
                                      "url": "https://f/7.jar",
                                      "checksums": {"sha256": "aa"}}}},
    {"id": 8, "channel": "ALPHA", "downloads": {}}])"));
  ASSERT_TRUE(builds.ok()) << builds.error().message();
  ASSERT_EQ(builds->size(), 2u);
  // Downloads is a map keyed by the reply's download name, so the record keeps every download
  // kind, not only the server one.
  const fillDownload& d = (*builds)[0].Downloads.at("server:default");
  EXPECT_EQ((*builds)[0].ID, 7);
  EXPECT_EQ((*builds)[0].Channel, "STABLE");
  EXPECT_EQ(d.Name, "paper-1.21.4-7.jar");
  EXPECT_EQ(d.URL, "https://f/7.jar");
  EXPECT_EQ(d.Size, 51000000);
  EXPECT_EQ(d.SHA256, "aa");
  EXPECT_TRUE((*builds)[1].Downloads.empty());
}

TEST(Documents, WrongTypesMakeTheDocumentUnreadable) {
  // The id arrives as a string where a number is expected; the reader rejects it rather than
  // converting it.
  auto bad = ParseFillBuilds(Json::parse(R"([{"id": "7"}])"));
  ASSERT_FALSE(bad.ok());
  // rfind(prefix, 0) == 0 holds only when the message starts with the JSON parse-failure prefix.
  EXPECT_EQ(bad.error().message().rfind("JSON 解析失败: ", 0), 0u);
  // Each line gives a container of the wrong kind: versions as an object, a promo value as a
  // number, and an object where a list is expected.
  EXPECT_FALSE(ParseFillVersions(Json::parse(R"({"versions": {}})")).ok());
  EXPECT_FALSE(ParseForgePromos(Json::parse(R"({"promos": {"1.20.1-latest": 47}})")).ok());
  EXPECT_FALSE(ParseFabricVersions(Json::parse(R"({"version": "1"})")).ok());
}

TEST(Documents, FillVersionsReadNestedIds) {
  // Only version.id is read from each entry, so project, support and builds are ignored, and the
  // bare second entry still yields its id.
  auto ids = ParseFillVersions(Json::parse(R"({"project": {"id": "paper"}, "versions": [
    {"version": {"id": "1.21.4", "support": {"status": "SUPPORTED"}}, "builds": [1, 2]},
    {"version": {"id": "1.21.4-rc1"}}]})"));
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"1.21.4", "1.21.4-rc1"}));
}

TEST(Documents, PurpurAndLeavesRecords) {
  // Purpur build numbers stay strings, both in latest and in all.
  auto v = ParsePurpurVersion(Json::parse(
      R"({"project": "purpur", "version": "1.21.1", "builds": {"latest": "2329", "all": ["2327", "2328", "2329"]}})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Latest, "2329");
  EXPECT_EQ(v->All.size(), 3u);
  // The reader keeps only the md5 field; the build field is dropped.
  EXPECT_EQ(*ParsePurpurMD5(Json::parse(R"({"build": "2329", "md5": "0f"})")), "0f");
  // The application download is flattened into AppName and AppSHA256 on the build record.
  auto leaves = ParseLeavesBuilds(Json::parse(R"({"builds": [
    {"build": 5, "channel": "default", "downloads": {"application": {"name": "leaves-1.21.jar", "sha256": "cc"}}}]})"));
  ASSERT_TRUE(leaves.ok());
  EXPECT_EQ((*leaves)[0].Build, 5);
  EXPECT_EQ((*leaves)[0].AppName, "leaves-1.21.jar");
  EXPECT_EQ((*leaves)[0].AppSHA256, "cc");
}

TEST(Documents, FabricForgeNeoRecords) {
  // The version and stable flag come from the nested loader object; separator and intermediary are
  // ignored.
  auto loaders = ParseFabricLoaders(Json::parse(
      R"([{"loader": {"separator": ".", "version": "0.16.9", "stable": true}, "intermediary": {}}])"));
  ASSERT_TRUE(loaders.ok());
  EXPECT_EQ((*loaders)[0].Version, "0.16.9");
  EXPECT_TRUE((*loaders)[0].Stable);
  auto promos = ParseForgePromos(Json::parse(
      R"({"homepage": "x", "promos": {"1.20.1-latest": "47.3.0", "1.20.1-recommended": "47.2.0"}})"));
  ASSERT_TRUE(promos.ok());
  EXPECT_EQ(promos->at("1.20.1-recommended"), "47.2.0");
  auto forge =
      ParseForgeBuilds(Json::parse(R"([{"build": 12, "version": "47.2.0", "mcversion": "1.20.1",
    "files": [{"format": "jar", "category": "installer", "hash": "ab"}]}])"));
  ASSERT_TRUE(forge.ok());
  EXPECT_EQ((*forge)[0].Files[0].Hash, "ab");
  auto neo = ParseNeoEntries(Json::parse(
      R"([{"version": "21.0.5", "rawVersion": "neoforge-21.0.5", "mcversion": "1.21", "installerPath": "/maven/x.jar"}])"));
  ASSERT_TRUE(neo.ok());
  EXPECT_EQ((*neo)[0].InstallerPath, "/maven/x.jar");
}

TEST(Documents, MavenMetadataVersionsInRepositoryOrder) {
  // Versions come back in document order; the latest element does not move 1.20.1-47.3.0 to the
  // front.
  auto versions = ParseMavenVersions(R"(<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>net.minecraftforge</groupId>
  <versioning>
    <latest>1.20.1-47.3.0</latest>
    <versions>
      <version>1.19.2-43.1.1</version>
      <version>1.20.1-47.2.0</version>
      <version>1.20.1-47.3.0</version>
    </versions>
  </versioning>
</metadata>)");
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(*versions,
            (std::vector<std::string>{"1.19.2-43.1.1", "1.20.1-47.2.0", "1.20.1-47.3.0"}));
  // Unclosed elements give the XML parse-failure prefix rather than an empty list.
  auto broken = ParseMavenVersions("<metadata><versioning>");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message().rfind("XML 解析失败: ", 0), 0u);
  // Metadata without a versioning element is not an error; it yields an empty list.
  EXPECT_TRUE(ParseMavenVersions("<metadata/>")->empty());
}

TEST(Documents, MohistBuildDateMustBeRFC3339) {
  auto ok = ParseMohistBuilds(Json::parse(
      R"([{"id": 7, "file_sha256": "dd", "build_date": "2024-03-05T23:30:00-02:00"}])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].BuildDate, "2024-03-05T23:30:00-02:00");
  // The second entry's date-only value is not an RFC 3339 timestamp, and one bad entry rejects the
  // whole list.
  EXPECT_FALSE(
      ParseMohistBuilds(Json::parse(R"([{"id": 7}, {"id": 8, "build_date": "2024-03-05"}])")).ok());
  // Names keep the service's order, so 1.20.1 stays before 1.16.5.
  auto names = ParseMohistVersions(Json::parse(R"([{"name": "1.20.1"}, {"name": "1.16.5"}])"));
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<std::string>{"1.20.1", "1.16.5"}));
}

}  // namespace
}  // namespace th::mcsrc
