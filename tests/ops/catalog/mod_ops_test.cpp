// instance.mods.list and instance.mods.toggle over a catalog-made registry, on jars
// written by the test.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "modinfo/jar_writer.h"
#include "modinfo/modinfo.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modinfo::testing::WriteJar;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kUI;

// A Fabric manifest requiring Java 17 and breaking optifabric. The "breaks" entry also shows up in
// the parsed deps, after the "depends" ones.
const char kSodium[] = R"({
  "schemaVersion": 1, "id": "sodium", "version": "0.5.8", "name": "Sodium",
  "depends": {"fabricloader": ">=0.15.0", "java": ">=17", "minecraft": "1.20.1"},
  "breaks": {"optifabric": "*"},
  "mixins": ["sodium.mixins.json"]
})";
// A disabled jar requiring Java 21. `needJava` comes out as 21, so the disabled jar's requirement
// still counts in that total.
const char kOldMod[] = R"({"schemaVersion": 1, "id": "oldmod", "version": "1.0",
  "name": "Old Mod", "depends": {"java": ">=21"}})";
// A Forge mods.toml; its jar is reported with loader "forge".
const char kJeiToml[] = R"toml(modLoader="javafml"
loaderVersion="[47,)"
[[mods]]
modId="jei"
version="15.2.0"
displayName="Just Enough Items"
[[dependencies.jei]]
modId="minecraft"
mandatory=true
versionRange="[1.20.1,1.21)"
side="BOTH"
)toml";

// "fab" (Fabric) with three jars, one disabled, and a text file; "pl" (Paper) without a
// plugins folder; "van" (vanilla).
class ModOps : public CatalogTest {
 protected:
  // readme.txt is not a jar, and the listed count of 3 leaves it out.
  void SetUp() override {
    CatalogTest::SetUp();
    fs::path fab = Server("fab", {{"core", "fabric"}});
    mods_ = fab / "mods";
    fs::create_directories(mods_);
    WriteJar(mods_ / "sodium.jar", {{"fabric.mod.json", kSodium}});
    WriteJar(mods_ / "JEI-1.20.1.jar", {{"META-INF/mods.toml", kJeiToml}});
    WriteJar(mods_ / "old.jar.disabled", {{"fabric.mod.json", kOldMod}});
    ASSERT_TRUE(util::WriteFile(mods_ / "readme.txt", "not a jar"));
    // "pl" gets no plugins folder and "van" has no add-on folder at all, for the listing and
    // refusal tests.
    Server("pl", {{"core", "paper"}});
    Server("van");
    Build();
  }

  Error Fail(std::string_view op, std::string_view args, const Caller& c = kUI) {
    DoResult r = Do(op, args, c);
    EXPECT_FALSE(r.ok()) << op << " " << args << " answered " << util::Dump(r.value);
    return r.err.value_or(Error("no error"));
  }
  // Builds the args for `instance.mods.toggle` on "fab".
  std::string Toggle(std::string_view file, bool enable) {
    return OrderedJson{{"inst", "fab"}, {"file", file}, {"enable", enable}}.dump();
  }
  // Returns the plan of an assistant proposal, or an empty Plan on failure so later checks fail.
  ops::Plan Proposed(std::string_view args) {
    DoResult r = Do("instance.mods.toggle", args, kAssistant);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    EXPECT_TRUE(r.proposal.has_value());
    return r.proposal ? r.proposal->Plan : ops::Plan{};
  }

  fs::path mods_;
};

TEST_F(ModOps, ListGivesEveryJarBrieflyWithFolderTotals) {
  OrderedJson got = Value("instance.mods.list", R"({"inst":"fab"})");
  // Brief rows hold only file, id and version, plus `disabled: true` on the disabled jar. Here
  // they come out ordered by file name.
  EXPECT_EQ(util::Dump(got),
            R"({"dir":"mods","count":3,"disabled":1,"mods":[)"
            R"({"file":"JEI-1.20.1.jar","id":"jei","version":"15.2.0"},)"
            R"({"file":"old.jar.disabled","id":"oldmod","version":"1.0","disabled":true},)"
            R"({"file":"sodium.jar","id":"sodium","version":"0.5.8"}],"needJava":21})");
}

TEST_F(ModOps, AFilterGivesFullRecordsOfTheMatchesWhileTotalsCoverTheFolder) {
  // The query is trimmed and matched regardless of case. The single match is the full
  // `modinfo::Read` record, while count, disabled and needJava still cover the whole folder.
  OrderedJson got = Value("instance.mods.list", R"({"inst":"fab","q":"  SODIUM "})");
  EXPECT_EQ(got["count"], 3);
  EXPECT_EQ(got["disabled"], 1);
  EXPECT_EQ(got["needJava"], 21);
  ASSERT_EQ(got["mods"].size(), 1u);
  const OrderedJson& m = got["mods"][0];
  EXPECT_EQ(m, OrderedJson(modinfo::Read((mods_ / "sodium.jar").string())));
  EXPECT_EQ(m["loader"], "fabric");
  EXPECT_EQ(m["name"], "Sodium");
  EXPECT_EQ(m["mixins"], (OrderedJson{"sodium.mixins.json"}));
  std::vector<std::string> deps;
  for (const auto& d : m["deps"]) deps.push_back(d["id"]);
  EXPECT_EQ(deps, (std::vector<std::string>{"fabricloader", "java", "minecraft", "optifabric"}));

  // The name matches too ("just enough" is only in JEI's name); no match is an empty list.
  EXPECT_EQ(Value("instance.mods.list", R"({"inst":"fab","q":"Just Enough"})")["mods"][0]["id"],
            "jei");
  EXPECT_EQ(util::Dump(Value("instance.mods.list", R"({"inst":"fab","q":"zzz"})")["mods"]), "[]");
}

TEST_F(ModOps, DetailGivesFullRecordsOfEveryJar) {
  // With `detail`, every jar gets its full record, in the same file-name order as the brief list.
  OrderedJson got = Value("instance.mods.list", R"({"inst":"fab","detail":true})");
  ASSERT_EQ(got["mods"].size(), 3u);
  EXPECT_EQ(got["mods"][1], OrderedJson(modinfo::Read((mods_ / "old.jar.disabled").string())));
  EXPECT_EQ(got["mods"][0]["name"], "Just Enough Items");
  EXPECT_EQ(got["mods"][0]["loader"], "forge");
}

TEST_F(ModOps, APluginServerWithoutItsFolderListsNothing) {
  // A missing plugins folder lists as empty, with zero totals and no `needJava` key.
  EXPECT_EQ(util::Dump(Value("instance.mods.list", R"({"inst":"pl"})")),
            R"({"dir":"plugins","count":0,"disabled":0,"mods":[]})");
}

TEST_F(ModOps, AServerWithoutAddOnFolderIsRefusedByBoth) {
  // The listing names the core, while the toggle uses a shorter message, both with 400. An unknown
  // server is 404.
  Error list = Fail("instance.mods.list", R"({"inst":"van"})");
  EXPECT_EQ(list.message(), "「van」是 vanilla 核心，没有模组或插件文件夹");
  EXPECT_EQ(CodeOf(list), 400);
  Error toggle = Fail("instance.mods.toggle", R"({"inst":"van","file":"a.jar","enable":true})");
  EXPECT_EQ(toggle.message(), "「van」没有模组或插件文件夹");
  EXPECT_EQ(CodeOf(toggle), 400);
  EXPECT_EQ(CodeOf(Fail("instance.mods.list", R"({"inst":"nope"})")), 404);
}

TEST_F(ModOps, ToggleRenamesToAndFromDisabled) {
  // Disabling appends `.disabled`, and enabling strips it.
  EXPECT_EQ(Value("instance.mods.toggle", Toggle("sodium.jar", false)),
            (OrderedJson{{"file", "sodium.jar.disabled"}}));
  EXPECT_FALSE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar.disabled"));
  // Either name of the jar may be given.
  EXPECT_EQ(Value("instance.mods.toggle", Toggle("sodium.jar.disabled", true)),
            (OrderedJson{{"file", "sodium.jar"}}));
  // The name " old.jar " is trimmed and matched to the on-disk `old.jar.disabled`.
  EXPECT_EQ(Value("instance.mods.toggle", Toggle(" old.jar ", true)),
            (OrderedJson{{"file", "old.jar"}}));
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_TRUE(fs::exists(mods_ / "old.jar"));
  EXPECT_FALSE(fs::exists(mods_ / "old.jar.disabled"));
}

TEST_F(ModOps, ToggleToTheStateItHasRenamesNothing) {
  // Asking for the state the jar already has renames nothing and adds a note to the answer.
  EXPECT_EQ(Value("instance.mods.toggle", Toggle("sodium.jar", true)),
            (OrderedJson{{"note", "本来就是这个状态"}, {"file", "sodium.jar"}}));
  EXPECT_EQ(Value("instance.mods.toggle", Toggle("old.jar", false)),
            (OrderedJson{{"note", "本来就是这个状态"}, {"file", "old.jar.disabled"}}));
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_TRUE(fs::exists(mods_ / "old.jar.disabled"));
}

TEST_F(ModOps, BothNamesPresentIsAConflict) {
  // With both names present, the proposal records "both exist" as its Pre fact, and either
  // direction is refused with 409, leaving both files in place.
  fs::copy_file(mods_ / "sodium.jar", mods_ / "sodium.jar.disabled");
  EXPECT_EQ(Proposed(Toggle("sodium.jar", false)).Pre, (ops::Facts{{"模组文件", "两份都在"}}));
  for (bool enable : {false, true}) {
    Error e = Fail("instance.mods.toggle", Toggle("sodium.jar", enable));
    EXPECT_EQ(e.message(), "sodium.jar 和 sodium.jar.disabled 都在，请先手动删掉一份");
    EXPECT_EQ(CodeOf(e), 409);
  }
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar.disabled"));
}

TEST_F(ModOps, OnlyBareJarNamesInsideTheFolderAreAccepted) {
  fs::path outside = mods_.parent_path() / "outside.jar";
  WriteJar(outside, {{"fabric.mod.json", kOldMod}});
  const std::string bad = "file 应是 mods 文件夹里的 jar 文件名（如 xxx.jar 或 xxx.jar.disabled）";
  // Every entry is refused with the same 400: anything naming another folder (parent, subfolder,
  // `./`, absolute), anything not ending in `.jar` or `.jar.disabled`, blank names, and a doubled
  // `.disabled`.
  const std::vector<std::string> files = {"../outside.jar",
                                          "..\\outside.jar",
                                          "mods/sodium.jar",
                                          "./sodium.jar",
                                          "/tmp/x.jar",
                                          (mods_ / "sodium.jar").string(),
                                          "sodium.zip",
                                          "..",
                                          "   ",
                                          "sodium.jar.disabled.disabled"};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    Error e = Fail("instance.mods.toggle", Toggle(file, false));
    EXPECT_EQ(e.message(), bad);
    EXPECT_EQ(CodeOf(e), 400);
  }
  // A NUL never reaches the name check: every string argument refuses it.
  Error nul = Fail("instance.mods.toggle", Toggle(std::string("sodium\0.jar", 11), false));
  EXPECT_EQ(nul.message(), "参数 file 里不能有空字符（\\u0000）");
  EXPECT_EQ(CodeOf(nul), 400);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_EQ(CodeOf(Fail("instance.mods.toggle", Toggle("", false))), 400);

  // For a missing jar, the error names the enabled form, `nope.jar`, with 404.
  Error missing = Fail("instance.mods.toggle", Toggle("nope.jar.disabled", true));
  EXPECT_EQ(missing.message(), "mods 文件夹里没有 nope.jar");
  EXPECT_EQ(CodeOf(missing), 404);
}

TEST_F(ModOps, PreviewNamesTheModAndTheRename) {
  // A disabling proposal names the mod's id and version in the summary and shows the one rename as
  // its change.
  ops::Plan disable = Proposed(Toggle("sodium.jar", false));
  EXPECT_EQ(disable.Summary, "禁用「fab」的模组 sodium.jar（sodium 0.5.8）");
  ASSERT_EQ(disable.Changes.size(), 1u);
  EXPECT_EQ(disable.Changes[0].What, "文件名");
  EXPECT_EQ(disable.Changes[0].Before, "sodium.jar");
  EXPECT_EQ(disable.Changes[0].After, "sodium.jar.disabled");
  EXPECT_EQ(disable.Pre, (ops::Facts{{"模组文件", "启用"}}));
  EXPECT_EQ(disable.Warning, "");

  // Proposing the state the jar already has yields no changes and a summary saying so.
  ops::Plan already = Proposed(Toggle("old.jar", false));
  EXPECT_EQ(already.Summary, "模组 old.jar 已经是禁用的了");
  EXPECT_TRUE(already.Changes.empty());
  EXPECT_EQ(already.Pre, (ops::Facts{{"模组文件", "禁用"}}));

  ops::Plan enable = Proposed(Toggle("old.jar.disabled", true));
  EXPECT_EQ(enable.Summary, "启用「fab」的模组 old.jar（oldmod 1.0）");
  // Proposing renamed nothing.
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar"));
  EXPECT_TRUE(fs::exists(mods_ / "old.jar.disabled"));
}

TEST_F(ModOps, ALateConfirmationFailsWhenTheJarChanged) {
  // The jar is renamed between proposal and confirmation, so the confirmation fails with 409 and
  // the file is left as the test renamed it.
  DoResult proposed = Do("instance.mods.toggle", Toggle("sodium.jar", false), kAssistant);
  ASSERT_TRUE(proposed.proposal.has_value());
  fs::rename(mods_ / "sodium.jar", mods_ / "sodium.jar.disabled");
  Output out = reg_->ConfirmWith({}, proposed.proposal->ID, false, false, kUI);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(CodeOf(*out.err), 409);
  EXPECT_TRUE(fs::exists(mods_ / "sodium.jar.disabled"));
}

}  // namespace
}  // namespace th::ops::catalog
