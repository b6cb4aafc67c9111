/*
 * Tests the manifest decoder, the id-to-position index built from it and two lookups on that
 * index: order comparison, where a lower position means newer, and the Java major picked by
 * version thresholds. ParseVersionFile is checked separately on a per-version JSON document.
 */
#include "mcsrc/manifest.h"

#include <gtest/gtest.h>

#include "mcsrc/fixture.h"

namespace th::mcsrc {
namespace {

// Builds an index from the fixture manifest plus extra ids; EXPECT is used because gtest's ASSERT
// can't sit in a function that returns a value.
VersionIndex TestIndex(const std::vector<std::string>& extra = {}) {
  auto m = DecodeManifest(test::ManifestJSON("http://meta", extra));
  EXPECT_TRUE(m.ok());
  return IndexManifest(*m);
}

TEST(Manifest, DecodesLatestAndVersionsInOrder) {
  auto m = DecodeManifest(test::ManifestJSON("http://meta"));
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->Latest.Release, "1.21.5");
  EXPECT_EQ(m->Latest.Snapshot, "25w14a");
  // 25 entries in manifest order: the newest snapshot first, an old_beta last; URLs are joined to
  // the base given to ManifestJSON.
  ASSERT_EQ(m->Versions.size(), 25u);
  EXPECT_EQ(m->Versions[0].ID, "25w14a");
  EXPECT_EQ(m->Versions[0].Type, "snapshot");
  EXPECT_EQ(m->Versions[1].URL, "http://meta/v1/packages/1.21.5.json");
  EXPECT_EQ(m->Versions[24].Type, "old_beta");
}

// "versions" must be an array of objects with string ids; a document without it decodes to an
// empty list and unknown keys are ignored.
TEST(Manifest, WrongShapeIsAnError) {
  EXPECT_FALSE(DecodeManifest("not json").ok());
  EXPECT_FALSE(DecodeManifest(R"({"versions": {"id": "x"}})").ok());
  EXPECT_FALSE(DecodeManifest(R"({"versions": [{"id": 12}]})").ok());
  auto empty = DecodeManifest(R"({"latest": {}, "other": 1})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Versions.empty());
}

TEST(Manifest, DuplicatedIdKeepsItsLastPosition) {
  auto m = DecodeManifest(R"({"versions": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})");
  ASSERT_TRUE(m.ok());
  VersionIndex index = IndexManifest(*m);
  // The later duplicate overwrites the earlier position, so "a" maps to 2.
  EXPECT_EQ(index.at("a"), 2u);
  EXPECT_EQ(index.at("b"), 1u);
}

TEST(Manifest, NewerOrEqualFollowsManifestOrder) {
  VersionIndex index = TestIndex();
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"1.20.1", "1.20.1", true}, {"1.20.1", "1.21", false}, {"1.21", "1.20.1", true},
      {"25w14a", "1.21.5", true}, {"1.9", "1.8.9", false},   {"1.20.1", "9.9", false},
  };
  // Equal ids count as newer-or-equal; 25w14a at position 0 beats 1.21.5 at 1; an id missing from
  // the index makes the answer false.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(newerOrEqualIdx(index, c.a, c.b), c.want);
  }
}

TEST(Manifest, StaticJavaForByThresholds) {
  VersionIndex without = TestIndex();
  VersionIndex with = TestIndex({"26.1.1", "26.1"});
  struct Case {
    const VersionIndex* index;
    const char* id;
    int want;
  } cases[] = {
      {&without, "1.16.5", 8},  {&without, "1.17.1", 16}, {&without, "1.17", 16},
      {&without, "1.18.2", 17}, {&without, "1.20.4", 17}, {&without, "1.20.5", 21},
      {&without, "1.20.6", 21}, {&without, "1.21.5", 21}, {&without, "25w14a", 21},
      {&without, "1.8.9", 8},   {&without, "unknown", 8}, {&with, "26.1", 25},
      {&with, "26.1.1", 25},    {&with, "1.21.5", 21},
  };
  // Thresholds traced by the cases: below 1.17 gives 8, 1.17 and 1.17.1 give 16, 1.18 to 1.20.4
  // give 17, 1.20.5 on, the 25w14a snapshot included, gives 21, and the added 26.1 and 26.1.1 give
  // 25; an unknown id falls back to 8.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(staticJavaFor(*c.index, c.id), c.want);
  }
}

TEST(Manifest, VersionFileReadsJavaAndServer) {
  auto f = ParseVersionFile(Json::parse(R"({
    "javaVersion": {"component": "java-runtime-gamma", "majorVersion": 21},
    "downloads": {"server": {"sha1": "abc", "size": 5, "url": "https://x/server.jar"},
                  "client": {"url": "https://x/client.jar"}}})"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->JavaMajor, 21);
  EXPECT_EQ(f->ServerURL, "https://x/server.jar");
  EXPECT_EQ(f->ServerSHA1, "abc");
  // Without javaVersion or downloads the fields default to 0 and empty; a majorVersion given as a
  // string is an error, not 0.
  auto bare = ParseVersionFile(Json::parse(R"({"id": "b1.7.3"})"));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->JavaMajor, 0);
  EXPECT_EQ(bare->ServerURL, "");
  EXPECT_FALSE(ParseVersionFile(Json::parse(R"({"javaVersion": {"majorVersion": "21"}})")).ok());
}

}  // namespace
}  // namespace th::mcsrc
