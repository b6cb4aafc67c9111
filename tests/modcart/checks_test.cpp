/*
 * Checks the naming, list and dependency rules in checks.h, then the staged check over uploaded
 * jars, then CheckLocal over a mods folder. The staged tests run inspectStaged on the uploads of
 * the owner "srv" and let it fill plan_: recognition through the fake graph, warnings and
 * coverage. Then stagedSet::check adds duplicate, name and installed-copy conflicts and manual
 * dependencies to plan_. CheckLocal reads the jars in a folder and reports dependencies that are
 * missing or out of range.
 */
#include "modcart/checks.h"

#include <gtest/gtest.h>

#include "modcart/cart_fixture.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::modcart {
namespace {

namespace fs = std::filesystem;
using testing::writeMod;

// The name is the id plus " mod", so requiredBy reads, for example, "needs mod".
Json fabricMod(const std::string& id, Json depends = Json::object()) {
  return {{"schemaVersion", 1},
          {"id", id},
          {"name", id + " mod"},
          {"version", "1.0"},
          {"depends", std::move(depends)}};
}

TEST(Checks, KeysListsAndMustHave) {
  // strictKey lowercases and keeps only ASCII letters and digits, so "Ü" is dropped. looseKey also
  // drops "api" unless nothing else is left.
  EXPECT_EQ(strictKey("Fabric API 2!"), "fabricapi2");
  EXPECT_EQ(strictKey("Ümlaut-x"), "mlautx");
  EXPECT_EQ(looseKey("fabric-api"), "fabric");
  EXPECT_EQ(looseKey("Fabric API"), "fabric");
  EXPECT_EQ(looseKey("api"), "api");
  // Known loaders are capitalised and only the first three of four are shown. versionList shows
  // three versions and adds a suffix when there are more.
  EXPECT_EQ(loaderList({"forge", "fabric", "quilt", "neoforge"}), "Forge、Fabric、Quilt");
  EXPECT_EQ(loaderList({"odd"}), "odd");
  EXPECT_EQ(versionList({"1.19", "1.19.1", "1.19.2"}), "1.19、1.19.1、1.19.2");
  EXPECT_EQ(versionList({"1.19", "1.19.1", "1.19.2", "1.19.3"}), "1.19、1.19.1、1.19.2 等");

  struct Case {
    modinfo::Dep dep;
    bool want;
  };
  // Only required dependencies must be present. Incompatible and discouraged kinds do not count,
  // and neither do client-side ones. "SERVER" still counts, so the side check ignores case. Game,
  // loader, Java and server-platform ids are skipped, "Minecraft" included, while fabric-api is
  // kept.
  const std::vector<Case> cases = {
      {{.ID = "cloth-config", .Required = true}, true},
      {{.ID = "cloth-config", .Required = false}, false},
      {{.ID = "x", .Required = true, .Kind = "incompatible"}, false},
      {{.ID = "x", .Required = true, .Kind = "discouraged"}, false},
      {{.ID = "x", .Required = true, .Side = "client"}, false},
      {{.ID = "x", .Required = true, .Side = "SERVER"}, true},
      {{.ID = "Minecraft", .Required = true}, false},
      {{.ID = "fabricloader", .Required = true}, false},
      {{.ID = "fabric-loader", .Required = true}, false},
      {{.ID = "quilt_loader", .Required = true}, false},
      {{.ID = "java", .Required = true}, false},
      {{.ID = "forge", .Required = true}, false},
      {{.ID = "neoforge", .Required = true}, false},
      {{.ID = "mohist", .Required = true}, false},
      {{.ID = "fabric-api", .Required = true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dep.ID + "/" + c.dep.Kind + "/" + c.dep.Side);
    EXPECT_EQ(mustHave(c.dep), c.want);
  }
}

class StagedCheckTest : public testing::CartTest {
 protected:
  // Inspects the uploads of the owner "srv" for these loaders and game version and writes its
  // findings into plan_.
  stagedSet inspect(const std::vector<std::string>& loaders = {"fabric"},
                    const std::string& mc = "1.20.1") {
    return svc_->inspectStaged({}, svc_->Locals("srv"), loaders, mc, &plan_);
  }
  Plan plan_;
};

// With nothing uploaded, check leaves plan_ equal to an empty Plan and no HTTP request is made.
TEST_F(StagedCheckTest, NoUploadsLeaveThePlanAlone) {
  stagedSet set = inspect();
  set.check(&plan_, {"fabric"}, Local{.IDs = {"x"}});
  EXPECT_EQ(util::Dump(OrderedJson(plan_)), util::Dump(OrderedJson(Plan{})));
  EXPECT_EQ(graph_.http.Count("", ""), 0u);
}

// When every lookup fails with 503, a note is set and each upload stays unrecognised. byID still
// maps a mod id to its upload index, so b maps to 1.
TEST_F(StagedCheckTest, WithoutModrinthEveryUploadIsUnrecognisedAndNoted) {
  upload("a.jar", fabricMod("a"));
  upload("b.jar", fabricMod("b"));
  graph_.FailLookups(503);
  stagedSet set = inspect();
  EXPECT_EQ(plan_.LocalNote,
            "这次没连上 Modrinth，认不出本地文件是哪个项目，只按文件自己写明的前置检查。"
            "联网以后再查一次会更准。");
  ASSERT_EQ(plan_.Local.size(), 2u);
  EXPECT_FALSE(plan_.Local[0].Recognized);
  EXPECT_FALSE(plan_.Local[1].Recognized);
  EXPECT_EQ(set.byID.at("b"), 1u);
}

// The Forge-only file gets a loader warning and is not followed. The file for older game versions
// gets a version warning, is still followed, and its project counts as present. Both hashes are
// looked up in one POST.
TEST_F(StagedCheckTest, RecognisedUploadsGetTheirWarnings) {
  graph_.AddProject("PF", "forgey", "Forgey");
  graph_.AddVersion({.id = "VF", .project = "PF", .number = "2.0", .loaders = {"forge"}});
  graph_.AddProject("PO", "oldie", "Oldie");
  graph_.AddVersion({.id = "VO", .project = "PO", .games = {"1.19", "1.19.1", "1.19.2", "1.19.3"}});
  LocalFile forge = upload("forgey.jar", fabricMod("forgey"));
  LocalFile old = upload("oldie.jar", fabricMod("oldie"));
  graph_.Recognize(forge.SHA1, "VF");
  graph_.Recognize(old.SHA1, "VO");

  stagedSet set = inspect();
  ASSERT_EQ(plan_.Local.size(), 2u);
  EXPECT_TRUE(plan_.Local[0].Recognized);
  EXPECT_EQ(plan_.Local[0].ProjectID, "PF");
  EXPECT_EQ(plan_.Local[0].VersionID, "VF");
  EXPECT_EQ(plan_.Local[0].Version, "2.0");
  EXPECT_EQ(plan_.Local[0].Warn, "这个文件是给 Forge 用的，这台服务器是 Fabric，装上多半不能用。");
  EXPECT_FALSE(set.files[0].follow);
  EXPECT_EQ(
      plan_.Local[1].Warn,
      "这个文件是给 Minecraft 1.19、1.19.1、1.19.2 等 用的，这台服务器是 1.20.1，装上可能不能用。");
  EXPECT_TRUE(set.files[1].follow);
  EXPECT_TRUE(set.has("PO"));
  EXPECT_EQ(graph_.http.Count("POST", "/v2/version_files"), 1u);
}

// covers first matches by project id, then by file name ignoring case ("named.JAR" finds
// Named.jar), then by slug against a provided id ("beta" finds the provider of "Beta"). Otherwise
// it returns nothing.
TEST_F(StagedCheckTest, CoversByProjectThenNameThenSlug) {
  graph_.AddProject("PA", "alpha", "Alpha");
  graph_.AddVersion({.id = "VA", .project = "PA"});
  LocalFile a = upload("alpha-up.jar", fabricMod("alpha-x"));
  upload("Named.jar", fabricMod("named", Json::object()));
  upload("provider.jar", {{"schemaVersion", 1}, {"id", "prov"}, {"provides", {"Beta"}}});
  graph_.Recognize(a.SHA1, "VA");
  stagedSet set = inspect();
  EXPECT_EQ(set.covers({.ID = "PA"}, ""), std::optional<size_t>(0));
  EXPECT_EQ(set.covers({.ID = "PX"}, "named.JAR"), std::optional<size_t>(1));
  EXPECT_EQ(set.covers({.ID = "PX"}, ""), std::nullopt);
  EXPECT_EQ(set.covers({.ID = "PY", .Slug = "beta"}, ""), std::optional<size_t>(2));
  EXPECT_EQ(set.covers({.ID = "PZ", .Slug = "gamma"}, "x.jar"), std::nullopt);
}

TEST_F(StagedCheckTest, CheckFindsDuplicatesClashesAndManualDeps) {
  upload("one.jar", fabricMod("dup"));
  upload("two.jar", fabricMod("DUP", {{"minecraft", "*"}}));
  upload("same.jar", fabricMod("same", {{"nowhere", "*"}}));
  upload("Taken.jar", fabricMod("taken"));
  upload("copy.jar", fabricMod("copied"));
  upload("needs.jar", fabricMod("needs", {{"fabric-api", "*"},
                                          {"fabricloader", ">=0.14"},
                                          {"cloth-config", ">=11"},
                                          {"installed-lib", "*"},
                                          {"prov-id", "*"}}));
  upload("provider.jar", {{"schemaVersion", 1}, {"id", "prov"}, {"provides", {"prov-id"}}});
  upload("sodiumish.jar", fabricMod("Sodium"));

  // Locals keeps upload order, so index 2 is same.jar.
  const std::string sameSHA = svc_->Locals("srv")[2].SHA1;
  Local installed{.Files = {"other.jar", "taken.jar", "old-copy.jar"},
                  .IDs = {"Installed-Lib"},
                  .ByID = {{"copied", "old-copy.jar"}},
                  .BySHA1 = {{sameSHA, "other.jar"}}};
  stagedSet set = inspect();
  plan_.Files.push_back({.ProjectID = "FA", .Slug = "fabric-api", .Title = "Fabric API"});
  plan_.Files.push_back({.ProjectID = "SO", .Slug = "sodium", .Title = "Sodium"});
  // one and two share an id apart from case. taken.jar has the same name as a server file but
  // different content. copy.jar's id is installed as old-copy.jar. The Sodium id matches a planned
  // download. same.jar is the server's other.jar, so it is skipped and counted as a local hit. Of
  // needs.jar's dependencies, the plan, the loader rule, installed ids (ignoring case) and the
  // provider cover all but cloth-config.
  set.check(&plan_, {"fabric"}, installed);

  EXPECT_EQ(
      plan_.Conflicts,
      (std::vector<std::string>{
          "本地文件 one.jar 和 two.jar 是同一个模组的两份，只留一份：两份都装服务器会起不来",
          "服务器里已经有一个也叫 taken.jar 的文件，内容和你添加的不一样。安装时不会覆盖它；"
          "想换成你添加的这一份，先把服务器里旧的删掉",
          "本地文件 copy.jar 和服务器里已有的 old-copy.jar 是同一个模组，两份都在的话服务器会起"
          "不来。先把旧的那份停用或删掉，或者把这个文件从清单里移除",
          "本地文件 sodiumish.jar 和要下载的 Sodium 看起来是同一个模组，只留一份就够了"}));
  EXPECT_EQ(plan_.Local[2].Skip, "other.jar");
  EXPECT_EQ(plan_.LocalHits, std::vector<std::string>{"other.jar"});
  EXPECT_TRUE(plan_.Local[3].NameTaken);
  EXPECT_FALSE(plan_.Local[4].NameTaken);
  // same.jar's own dependency is not looked at: the server has that very file.
  ASSERT_EQ(plan_.Manual.size(), 1u);
  EXPECT_EQ(util::Dump(OrderedJson(plan_.Manual[0])),
            R"({"id":"cloth-config","range":">=11","requiredBy":"needs mod","file":"needs.jar"})");
}

// With a paper server, the duplicate message names a plugin.
TEST_F(StagedCheckTest, PluginServersSayPlugin) {
  upload("one.jar", fabricMod("dup"));
  upload("two.jar", fabricMod("dup"));
  stagedSet set = inspect({"paper"}, "1.20.1");
  set.check(&plan_, {"paper"}, Local{});
  ASSERT_EQ(plan_.Conflicts.size(), 1u);
  EXPECT_NE(plan_.Conflicts[0].find("同一个插件的两份"), std::string::npos);
}

class FolderCheckTest : public testing::CartTest {};

// b.jar's version 2.1 is outside [1.0,2.0), so b is stale. gone exists only in a disabled jar, so
// it is missing. viaprov, provided by b.jar, and the placeholder version are not reported. checked
// is 3: a, b and p, without the disabled jar and the jar with no id.
TEST_F(FolderCheckTest, MissingStaleAndSatisfied) {
  writeMod(mods_ / "a.jar", {{"schemaVersion", 1},
                             {"id", "a"},
                             {"name", "Mod A"},
                             {"version", "1"},
                             {"depends",
                              {{"b", "[1.0,2.0)"},
                               {"minecraft", "1.20.1"},
                               {"gone", ">=1"},
                               {"viaprov", ">=9"},
                               {"placeholder", ">=5"}}}});
  writeMod(mods_ / "b.jar",
           {{"schemaVersion", 1}, {"id", "B"}, {"version", "2.1"}, {"provides", {"viaprov"}}});
  writeMod(mods_ / "p.jar",
           {{"schemaVersion", 1}, {"id", "placeholder"}, {"version", "${version}"}});
  // A disabled jar provides nothing and is not checked itself.
  writeMod(mods_ / "gone.jar.disabled",
           {{"schemaVersion", 1}, {"id", "gone"}, {"depends", {{"nothing", "*"}}}});
  writeMod(mods_ / "noid.jar", {{"schemaVersion", 1}, {"depends", {{"zzz", "*"}}}});

  auto got = CheckLocal(mods_.string());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->checked, 3);
  ASSERT_EQ(got->missing.size(), 1u);
  EXPECT_EQ(util::Dump(OrderedJson(got->missing[0])),
            R"({"id":"gone","range":">=1","requiredBy":"Mod A","file":"a.jar"})");
  ASSERT_EQ(got->stale.size(), 1u);
  EXPECT_EQ(util::Dump(OrderedJson(got->stale[0])),
            R"x({"id":"b","range":"[1.0,2.0)","have":"2.1","requiredBy":"Mod A","file":"a.jar"})x");
}

// A folder that does not exist gives an empty result, while a path to a regular file is an error.
TEST_F(FolderCheckTest, AMissingFolderIsEmptyAndAFileIsAnError) {
  auto empty = CheckLocal((tmp_.path() / "none").string());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->missing.empty() && empty->stale.empty());
  ASSERT_TRUE(util::WriteFile(tmp_.path() / "file", "x"));
  EXPECT_FALSE(CheckLocal((tmp_.path() / "file").string()));
}

}  // namespace
}  // namespace th::modcart
