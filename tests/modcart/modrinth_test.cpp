// The pure side of the Modrinth client: reading answers, choosing versions, ids.
#include "modcart/modrinth.h"

#include <gtest/gtest.h>

#include "modcart_fixture.h"

namespace th::modcart {
namespace {

using testing::Fixture;

// Builds a version of the given type, date, loaders and game versions, with one file unless
// withFile is false.
mrVersion Version(std::string id, std::string type, std::string date,
                  std::vector<std::string> loaders = {"fabric"},
                  std::vector<std::string> games = {"1.20.1"}, bool withFile = true) {
  mrVersion v{.ID = std::move(id),
              .VersionType = std::move(type),
              .DatePublished = std::move(date),
              .Loaders = std::move(loaders),
              .GameVersions = std::move(games)};
  if (withFile) v.Files.push_back({.URL = "https://cdn/x.jar", .Filename = "x.jar"});
  return v;
}

TEST(PickVersion, PrefersReleasesThenTheLatestThenTheFirst) {
  const std::vector<std::string> fabric = {"fabric"};
  struct Case {
    const char* name;
    std::vector<mrVersion> versions;
    std::string want;  // "" = no choice
  };
  // Dates compare as instants. 08:00 at +08:00 equals midnight UTC, so that tie goes to the first
  // version listed. 00:00:01.5 at +00:00 is later than midnight and wins.
  const Case cases[] = {
      {"an older release beats a newer beta",
       {Version("beta", "beta", "2024-05-01T00:00:00Z"),
        Version("rel", "release", "2023-01-01T00:00:00Z")},
       "rel"},
      {"the newer of two releases",
       {Version("old", "release", "2023-01-01T00:00:00Z"),
        Version("new", "release", "2023-01-01T00:00:01.5+00:00")},
       "new"},
      {"the first of two releases of one date",
       {Version("first", "release", "2023-01-01T08:00:00+08:00"),
        Version("second", "release", "2023-01-01T00:00:00Z")},
       "first"},
      {"a beta beats an alpha and an unknown type",
       {Version("a", "alpha", "2025-01-01T00:00:00Z"),
        Version("x", "snapshot", "2025-01-01T00:00:00Z"),
        Version("b", "beta", "2020-01-01T00:00:00Z")},
       "b"},
      {"a date that does not parse is the earliest",
       {Version("bad", "release", "yesterday"), Version("good", "release", "2001-01-01T00:00:00Z")},
       "good"},
      {"never a version without files",
       {Version("nofile", "release", "2024-01-01T00:00:00Z", fabric, {"1.20.1"}, false)},
       ""},
      {"never a version of another loader or game version",
       {Version("forge", "release", "2024-01-01T00:00:00Z", {"forge"}),
        Version("old-game", "release", "2024-01-01T00:00:00Z", fabric, {"1.19.2"})},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks for a fabric version for game 1.20.1.
    auto got = pickVersion(c.versions, fabric, "1.20.1");
    EXPECT_EQ(got ? got->ID : "", c.want);
  }
}

TEST(Compatible, NeedsAFileALoaderAndTheGameVersionWhenGiven) {
  mrVersion v = Version("v", "release", "", {"fabric", "quilt"}, {"1.20.1"});
  // A match needs a shared loader. The game version is checked only when given and compares
  // exactly, so 1.20 does not match 1.20.1.
  EXPECT_TRUE(compatible({"quilt"}, "1.20.1", v));
  EXPECT_TRUE(compatible({"quilt"}, "", v));
  EXPECT_FALSE(compatible({"Quilt"}, "", v));  // loaders compare exactly
  EXPECT_FALSE(compatible({}, "", v));
  EXPECT_FALSE(compatible({"fabric"}, "1.20", v));
}

TEST(ValidID, AcceptsOnlyPlainAsciiIds) {
  struct Case {
    std::string id;
    bool want;
  };
  // Length passes at 100 and fails at 101. . and .. fail even though their characters pass
  // elsewhere, as do a slash, a space, a percent escape and a non-ASCII letter.
  const Case cases[] = {
      {"AANobbMI", true}, {"fabric-api", true}, {"a_b.c-1", true}, {std::string(100, 'a'), true},
      {"", false},        {".", false},         {"..", false},     {std::string(101, 'a'), false},
      {"a/b", false},     {"é", false},         {"a b", false},    {"a%2Fb", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(validID(c.id), c.want);
  }
}

TEST(ProjectSet, FindsByExactIdOrFoldedSlug) {
  auto set = decodeProjects(Json::parse(Fixture("projects.json")));
  ASSERT_TRUE(set) << set.error().message();
  // The fixture holds eight projects.
  ASSERT_EQ(set->size(), 8u);
  EXPECT_EQ(set->find("AANobbMI")->Slug, "sodium");
  EXPECT_EQ(set->find("SoDiUm")->ID, "AANobbMI");
  EXPECT_EQ(set->find("aanobbmi"), nullptr);               // ids compare exactly
  EXPECT_EQ(set->find("luc\u212Aperms")->ID, "Vebnzrzj");  // the Kelvin sign folds to k
  EXPECT_EQ(set->find("nope"), nullptr);
  const mrProject* sodium = set->find("sodium");
  EXPECT_EQ(sodium->License.ID, "LicenseRef-Polyform-Shield-1.0.0");
  EXPECT_EQ(sodium->ServerSide, "optional");
  EXPECT_EQ(set->find("luckperms")->IconURL, "");  // null reads as empty
}

TEST(Decode, ReadsVersionsAndTheirPrimaryFile) {
  auto versions = decodeVersions(Json::parse(Fixture("versions.json")));
  ASSERT_TRUE(versions) << versions.error().message();
  ASSERT_EQ(versions->size(), 2u);
  // The second entry is the release version, which the checks below use.
  mrVersion& rel = (*versions)[1];
  EXPECT_EQ(rel.GameVersions, (std::vector<std::string>{"1.20", "1.20.1"}));
  ASSERT_EQ(rel.Dependencies.size(), 1u);
  EXPECT_EQ(rel.Dependencies[0].ProjectID, "P7dR8mSH");
  EXPECT_EQ(rel.Dependencies[0].DependencyType, "required");
  EXPECT_EQ(primaryFile(rel.Files).Filename, "lithium.jar");
  EXPECT_EQ(primaryFile(rel.Files).SHA1, "3333333333333333333333333333333333333333");
  EXPECT_EQ(primaryFile(rel.Files).Size, 650000);
  // Clearing the flag on the second file moves the choice to lithium-sources.jar, so the primary
  // flag, not position, picks the file.
  rel.Files[1].Primary = false;
  EXPECT_EQ(primaryFile(rel.Files).Filename, "lithium-sources.jar");
  // Of the two decoded versions, pickVersion takes the release.
  EXPECT_EQ(pickVersion(*versions, {"fabric"}, "1.20.1")->ID, "v-release");
}

TEST(Decode, RefusesAnswersOfAnotherShape) {
  struct Case {
    const char* json;
    const char* want;
  };
  // Each malformed answer must fail with exactly this message, which names the expected shape and,
  // where shown, the actual JSON type.
  const Case cases[] = {
      {R"({"id":"x"})", "回复 应为列表，实际是 object"},
      {R"([{"id":7}])", "项目的 \"id\" 应为文本"},
      {R"([5])", "项目应为对象，实际是 number"},
      {R"([{"license":"MIT"}])", "项目的 license应为对象，实际是 string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = decodeProjects(Json::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A fractional size is refused as not an integer, and a string download count in search results
  // is refused the same way.
  auto v = decodeVersion(Json::parse(R"({"files":[{"size":1.5}]})"));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "文件的 \"size\" 应为整数");
  auto s = decodeSearch(Json::parse(R"({"hits":[{"downloads":"many"}],"total_hits":1})"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "搜索结果的 \"downloads\" 应为整数");
}

TEST(Categories, FollowTheKind) {
  // Plugins and mods have their own lists, and any other kind still gets a list that starts with
  // optimization.
  EXPECT_EQ(Categories("plugin").size(), 9u);
  EXPECT_EQ(Categories("mod").size(), 11u);
  EXPECT_EQ(Categories("anything").front(), "optimization");
  std::vector<std::string> all = AllCategories();
  ASSERT_EQ(all.size(), 15u);
  // The combined list holds 15 entries, with these four coming after the first eleven.
  EXPECT_EQ(std::vector<std::string>(all.begin() + 11, all.end()),
            (std::vector<std::string>{"economy", "social", "minigame", "game-mechanics"}));
}

TEST(Describe, JoinsLoadersAndTheGameVersion) {
  // Loaders are joined with /, and the game version follows after a space only when one is given.
  EXPECT_EQ(describe({"fabric", "quilt"}, "1.20.1"), "fabric/quilt 1.20.1");
  EXPECT_EQ(describe({"paper"}, ""), "paper");
  // jsonList escapes the quote inside an item.
  EXPECT_EQ(jsonList({"a", "b\""}), R"(["a","b\""])");
}

TEST(HitJSON, LeavesOutAnEmptyServerSide) {
  Hit h{.ProjectID = "p", .Slug = "s", .Downloads = 3};
  // Keys come out in a fixed order, and server_side is left out while it is empty.
  EXPECT_EQ(util::Dump(OrderedJson(h)),
            R"({"project_id":"p","slug":"s","title":"","description":"","downloads":3,)"
            R"("icon_url":"","license":""})");
  h.ServerSide = "optional";
  EXPECT_NE(util::Dump(OrderedJson(h)).find(R"("server_side":"optional")"), std::string::npos);
  SearchResult r;
  // An empty result still lists hits, offset, total and more.
  EXPECT_EQ(util::Dump(OrderedJson(r)), R"({"hits":[],"offset":0,"total":0,"more":false})");
}

}  // namespace
}  // namespace th::modcart
