/*
 * Checks how an install plan and its parts encode to JSON through OrderedJson, and the small
 * helpers that fill them. Exact dumps pin the key order and show which keys are left out when they
 * are empty or false. fileOf picks a version's file, brief strips download data for dependency
 * rows, and addHit keeps hit names unique. Local::has is checked for the order in which it tries
 * the project, the file name and the slug. Fixtures are built in memory by versionWith, so nothing
 * here touches disk or network.
 */
#include "modcart/plan.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace th::modcart {
namespace {

// Builds a version with fixed ids and two dependencies, one by project and one by version id and
// file name, so every fileOf test also sees deps pass through. Only the file list and the version
// type vary between callers.
mrVersion versionWith(std::vector<mrFile> files, std::string type = "release") {
  return mrVersion{
      .ID = "v1",
      .ProjectID = "p1",
      .VersionNumber = "1.2.3",
      .VersionType = std::move(type),
      .Files = std::move(files),
      .Dependencies = {{.ProjectID = "dep1", .DependencyType = "required"},
                       {.VersionID = "v9", .FileName = "x.jar", .DependencyType = "optional"}}};
}

TEST(Plan, EmptyPlanEncodesEightEmptyListsAndNoNote) {
  // The exact string pins the key order, so reordering fields in the encoder fails this test even
  // though the JSON would be equivalent.
  EXPECT_EQ(util::Dump(OrderedJson(Plan{})),
            R"({"files":[],"missing":[],"optional":[],"conflicts":[],"localHits":[],)"
            R"("unresolved":[],"local":[],"manual":[]})");
  Plan p;
  p.LocalNote = "n";
  EXPECT_EQ(OrderedJson(p)["localNote"], "n");
}

TEST(Plan, AddHitKeepsOneEntryPerExactName) {
  Plan p;
  p.addHit("a.jar");
  p.addHit("a.jar");
  // Duplicates are found by exact, case-sensitive name: the second a.jar is dropped, A.jar is
  // kept, and first-seen order is preserved.
  p.addHit("A.jar");
  EXPECT_EQ(p.LocalHits, (std::vector<std::string>{"a.jar", "A.jar"}));
}

TEST(Plan, FileOfTakesThePrimaryFileAndTheType) {
  struct Case {
    std::string name;
    std::vector<mrFile> files;
    std::string type;
    std::string wantFile;
    std::string wantType;  // "" = no key
  };
  // A release leaves out versionType while other types keep it. Without a primary the first file
  // wins. With two primaries the first primary, p1.jar, wins over the earlier plain.jar.
  const std::vector<Case> cases = {
      {"release", {{.Filename = "a.jar", .Primary = true}}, "release", "a.jar", ""},
      {"beta", {{.Filename = "a.jar"}}, "beta", "a.jar", "beta"},
      {"alpha", {{.Filename = "a.jar"}}, "alpha", "a.jar", "alpha"},
      {"no primary",
       {{.Filename = "first.jar"}, {.Filename = "second.jar"}},
       "release",
       "first.jar",
       ""},
      {"two primary",
       {{.Filename = "plain.jar"},
        {.Filename = "p1.jar", .Primary = true},
        {.Filename = "p2.jar", .Primary = true}},
       "release",
       "p1.jar",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File f = fileOf(versionWith(c.files, c.type));
    EXPECT_EQ(f.FileName, c.wantFile);
    OrderedJson j = f;
    EXPECT_EQ(j.contains("versionType"), !c.wantType.empty());
    if (!c.wantType.empty()) {
      EXPECT_EQ(j["versionType"], c.wantType);
    }
  }
}

TEST(Plan, FileOfFillsIdsAndDepsButNoProjectFields) {
  File f = fileOf(versionWith({{.URL = "https://cdn/x.jar",
                                .Filename = "x.jar",
                                .Primary = true,
                                .Size = 42,
                                .SHA1 = "abc"}}));
  // The title key is present even when empty, slug and other project fields are absent, and deps
  // keep their input order with unset fields dropped.
  EXPECT_EQ(util::Dump(OrderedJson(f)),
            R"({"projectId":"p1","title":"","versionId":"v1","versionNumber":"1.2.3",)"
            R"("fileName":"x.jar","url":"https://cdn/x.jar","sha1":"abc","size":42,)"
            R"("deps":[{"projectId":"dep1","dependencyType":"required"},)"
            R"({"versionId":"v9","fileName":"x.jar","dependencyType":"optional"}]})");
  // An empty dependency list yields an empty result rather than an error.
  EXPECT_TRUE(depsOf({}).empty());
}

TEST(Plan, DepInfoProjectNeverCarriesUrlShaOrDeps) {
  File f = fileOf(versionWith({{.URL = "u", .Filename = "x.jar", .SHA1 = "s"}}));
  f.FromDep = true;
  f.DependencyOf = "A";
  // brief keeps the fromDep mark but removes url, sha1 and deps, so a dependency row names the
  // project without its download data.
  OrderedJson j = DepInfo{.Project = brief(f), .DependencyType = "required", .DependencyOf = "A"};
  EXPECT_FALSE(j["project"].contains("url"));
  EXPECT_FALSE(j["project"].contains("sha1"));
  EXPECT_FALSE(j["project"].contains("deps"));
  EXPECT_EQ(j["project"]["fromDep"], true);
  EXPECT_EQ(j["dependencyOf"], "A");
}

TEST(Plan, LocalCheckAlwaysCarriesRecognizedAndNameTakenOnlyWhenTrue) {
  LocalCheck c{.SHA1 = "s", .FileName = "f.jar", .Title = "F", .Size = 3};
  // recognized is written even when false, but nameTaken is written only after it is set true.
  EXPECT_EQ(util::Dump(OrderedJson(c)),
            R"({"sha1":"s","fileName":"f.jar","title":"F","size":3,"recognized":false})");
  c.NameTaken = true;
  EXPECT_EQ(OrderedJson(c)["nameTaken"], true);
}

TEST(Plan, RowsLeaveOutEmptyRangeAndHave) {
  // Neither row sets a have value, so no have key appears; the first row also leaves Range empty
  // and has no range key.
  EXPECT_EQ(util::Dump(OrderedJson(MissingMod{.ID = "b", .RequiredBy = "A", .File = "a.jar"})),
            R"({"id":"b","requiredBy":"A","file":"a.jar"})");
  EXPECT_EQ(util::Dump(OrderedJson(
                ManualDep{.ID = "b", .Range = ">=1", .RequiredBy = "A", .File = "a.jar"})),
            R"({"id":"b","range":">=1","requiredBy":"A","file":"a.jar"})");
}

TEST(Local, HasByProjectThenFileNameThenSlug) {
  Local l{.Files = {"Sodium-1.jar", "other.jar"},
          .ByProject = {{"P1", "other.jar"}},
          .IDs = {"lithium"}};
  // has tries ByProject first and returns the mapped file; next it matches the file name
  // case-insensitively and returns the stored spelling; last it matches the slug against IDs
  // case-insensitively and returns the title when one is given, else the slug.
  EXPECT_EQ(l.has({.ID = "P1"}, ""), std::make_pair(std::string("other.jar"), true));
  EXPECT_EQ(l.has({.ID = "P2"}, "sodium-1.JAR"), std::make_pair(std::string("Sodium-1.jar"), true));
  EXPECT_EQ(l.has({.ID = "P3", .Slug = "Lithium", .Title = "Lithium Mod"}, ""),
            std::make_pair(std::string("Lithium Mod"), true));
  EXPECT_EQ(l.has({.ID = "P3", .Slug = "lithium"}, ""),
            std::make_pair(std::string("lithium"), true));
  // When no id, name or slug matches, the flag is false.
  EXPECT_FALSE(l.has({.ID = "P4", .Slug = "x"}, "").second);
}

}  // namespace
}  // namespace th::modcart
