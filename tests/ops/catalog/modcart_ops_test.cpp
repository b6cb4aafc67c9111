// The mod-cart operations over a fake Modrinth: the table, the target, the cart
// edits with their log records, the views for AI callers and the upload checks.
#include <gtest/gtest.h>
#include <unistd.h>

#include "ops/catalog/cart_ops_fixture.h"
#include "ops/oplog.h"

namespace th::ops::catalog {
namespace {

using testing::CartOpsTest;
using testing::kAssistant;
using testing::kMCPClient;
using testing::kUI;
namespace fs = std::filesystem;

// The ten cart operations must be the last ten of the registry's list, in this order, each with
// the level letter that String prints.
TEST_F(CartOpsTest, TheTenOperationsComeLastInOrderWithTheirLevels) {
  BuildCart();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"modcart.search", "R"},       {"modcart.list", "R"},  {"modcart.add", "R"},
      {"modcart.remove", "R"},       {"modcart.clear", "R"}, {"modcart.local.add", "H"},
      {"modcart.local.remove", "H"}, {"modcart.deps", "R"},  {"modcart.install", "W"},
      {"instance.mods.deps", "R"}};
  auto all = reg_->List();
  ASSERT_GE(all.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Indexing from the end: with N registered and ten wanted, entry i is all[N - 10 + i].
    const auto& op = all[all.size() - want.size() + i];
    EXPECT_EQ(op->Name, want[i].first);
    EXPECT_EQ(String(op->Level), want[i].second) << op->Name;
  }
  auto install = reg_->Op("modcart.install");
  // expectLocal is the install's only human-only parameter and inst its only required one; expect
  // holds at most 100 ids and each expectLocal hash at least 40 characters.
  EXPECT_EQ(install->HumanParams, std::vector<std::string>{"expectLocal"});
  EXPECT_EQ(install->Params->Required, std::vector<std::string>{"inst"});
  EXPECT_EQ(install->Params->Properties.at("expect").MaxItems, 100);
  EXPECT_EQ(install->Params->Properties.at("expectLocal").Items->MinLength, 40);
  EXPECT_EQ(reg_->Op("modcart.add")->Params->Required, std::vector<std::string>{"projectIds"});
  EXPECT_EQ(reg_->Op("modcart.search")->Params->Properties.at("category").Enum.size(), 15u);
  EXPECT_EQ(reg_->Op("modcart.clear")->Desc,
            "清空待装清单里的 Modrinth 项目（只清这份清单，不动服务器里已经装上的文件）。"
            "用户自己从电脑上添加的本地文件不会被清掉，那部分只有用户在界面上能清。");
  // The schema refuses what the operations never see.
  for (const char* bad :
       {R"({"sha1":"xyz"})", R"({"sha1":"0123456789012345678901234567890123456789x"})"}) {
    DoResult r = Do("modcart.local.remove", bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(*r.err), 400);
  }
  // An offset of 100 and an expect entry that is an empty string are refused with 400 as well.
  DoResult far = Do("modcart.search", R"({"core":"fabric","mc":"1.20.1","offset":100})");
  ASSERT_FALSE(far.ok());
  EXPECT_EQ(CodeOf(*far.err), 400);
  DoResult many = Do("modcart.install", R"({"inst":"s1","expect":[""]})");
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(CodeOf(*many.err), 400);
}

TEST_F(CartOpsTest, TargetsAndTheirRefusals) {
  Server("vanilla1");  // the fixture's default core is vanilla
  Server("paper1", {{"core", "paper"}});
  BuildCart(false);
  // Each row is operation, arguments, expected message and status: no target, a vanilla core,
  // fabric without mc, an unknown server and a category that plugins lack.
  ExpectFailures({
      {"modcart.search", R"({})", "要给服务器名称 inst，或者给核心 core 和 MC 版本 mc", 400},
      {"modcart.search", R"({"inst":"vanilla1"})", "vanilla 核心装不了模组或插件", 400},
      {"instance.mods.deps", R"({"inst":"vanilla1"})", "vanilla 核心装不了模组或插件", 400},
      {"modcart.search", R"({"core":"fabric"})", "装模组要给 MC 版本 mc", 400},
      {"modcart.add", R"({"inst":"nope","projectIds":["a"]})", "服务器「nope」不存在", 404},
      {"modcart.search", R"({"inst":"paper1","category":"magic"})",
       "插件没有「magic」这个类别，能用的有：management、utility、optimization、economy、social、"
       "minigame、game-mechanics、worldgen、library",
       400},
  });
  // A plugin core drops the game version it was given.
  graph_.http.Serve("/v2/search", R"({"hits":[],"total_hits":0})", "application/json");
  // The paper search still passes mc, yet no recorded search request may carry a versions facet.
  OrderedJson got = Value("modcart.search", R"({"core":"paper","mc":"1.20.1","q":"perm"})");
  EXPECT_EQ(got.value("type", ""), "plugin");
  for (const auto& r : graph_.http.Requests()) {
    if (r.path != "/v2/search") continue;
    auto facets = r.params.find("facets");
    ASSERT_NE(facets, r.params.end());
    EXPECT_EQ(facets->second.find("versions:"), std::string::npos) << facets->second;
  }
  // An unknown server lists an empty cart.
  EXPECT_EQ(util::Dump(Value("modcart.list", R"({"inst":"nope"})")),
            R"({"count":0,"items":[],"local":[],"total":0})");
}

TEST_F(CartOpsTest, AddRemoveAndClearLeaveTracesAndKeepUserJarsFromAI) {
  BuildCart();
  Project("sodium", "Sodium");
  Project("lithium", "Lithium");
  OrderedJson added =
      Value("modcart.add", R"({"inst":"s1","projectIds":["sodium","lithium","nope"]})", kAssistant);
  EXPECT_EQ(added.value("count", 0), 2);
  ASSERT_EQ(added["skipped"].size(), 1u);
  EXPECT_EQ(added["skipped"][0].value("projectId", ""), "nope");
  std::string sha1 = AddLocal("s1", "own.jar", "ownmod");
  ASSERT_EQ(sha1.size(), 40u);

  // The assistant clears only the Modrinth items and is told about the jar left.
  OrderedJson cleared = Value("modcart.clear", R"({"inst":"s1"})", kAssistant);
  EXPECT_EQ(cleared.value("count", -1), 0);
  EXPECT_EQ(cleared.value("total", -1), 1);
  EXPECT_EQ(cleared.value("note", ""),
            "清单里还留着 1 个本地文件：那是用户自己从电脑上添加的，只有用户能在界面上移除");
  // The assistant's view of the remaining jar leaves out its sha1.
  EXPECT_FALSE(cleared["local"][0].contains("sha1"));
  // The page clears everything, the staged copy included.
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  Value("modcart.remove", R"({"inst":"s1","projectId":"gone"})");  // no change, no trace
  cleared = Value("modcart.clear", R"({"inst":"s1"})");
  EXPECT_EQ(cleared.value("total", -1), 0);
  EXPECT_FALSE(cleared.contains("note"));
  EXPECT_FALSE(fs::exists(svc_->stagedPath("s1", sha1)));

  std::vector<std::string> traced;
  // Records come newest first: the page clear leads, the assistant add comes last, and the no-op
  // remove is absent.
  for (const auto& r : reg_->log()->Query("s1", "", "modcart.", 100))
    traced.push_back(r.Src + " " + r.Op);
  EXPECT_EQ(traced, (std::vector<std::string>{"ui modcart.clear", "ui modcart.add",
                                              "assistant modcart.clear", "ui modcart.local.add",
                                              "assistant modcart.add"}));
}

TEST_F(CartOpsTest, AnAICallerSeesManyJarsWithinItsBudget) {
  BuildCart();
  // Forty jars with names of over 80 characters each, so their entries cannot all fit within the
  // AI caller's budget.
  for (int i = 0; i < 40; ++i) {
    AddLocal("", "jar-" + std::to_string(i) + "-" + std::string(80, 'n') + ".jar",
             "mod" + std::to_string(i));
  }
  // The page view lists all 40 jars with their hashes.
  OrderedJson page = Value("modcart.list", R"({"core":"paper"})");
  ASSERT_EQ(page["local"].size(), 40u);
  EXPECT_TRUE(page["local"][0].contains("sha1"));
  // A Fabric jar on a paper server is warned about.
  EXPECT_FALSE(page["local"][0].value("warn", "").empty());

  // An MCP client sees the full total but only some entries, none with a hash.
  OrderedJson ai = Value("modcart.list", R"({})", kMCPClient);
  EXPECT_EQ(ai.value("total", 0), 40);
  const size_t listed = ai["local"].size();
  ASSERT_GT(listed, 0u);
  ASSERT_LT(listed, 40u);
  size_t used = 0;
  for (const auto& e : ai["local"]) {
    EXPECT_FALSE(e.contains("sha1"));
    // Each entry's dumped size plus one byte is summed, and the sum must stay within 6144 bytes.
    used += util::Dump(e).size() + 1;
  }
  EXPECT_LE(used, 6144u);
  EXPECT_EQ(ai.value("localNote", ""),
            "本地文件一共 40 个，这里只列了前 " + std::to_string(listed) + " 个");
}

TEST_F(CartOpsTest, LocalAddTakesOnlyPlainFilesOfTheUploadFolder) {
  BuildCart();
  const fs::path up = fs::path(app::CacheDir()) / "modcart-upload";
  // A subfolder, another folder and a link are refused and left alone.
  fs::path sub = up / "sub" / "x.upload";
  modcart::testing::writeMod(sub, Json{{"schemaVersion", 1}, {"id", "x"}});
  fs::path other = dir_.path() / "other.upload";
  modcart::testing::writeMod(other, Json{{"schemaVersion", 1}, {"id", "x"}});
  fs::path link = up / "link.upload";
  // The link points at a real upload, so only its being a link can cause the refusal.
  fs::create_symlink(Upload("linked"), link);
  struct refusal {
    fs::path file;
    std::string message;
  };
  // Paths outside the upload folder, or in a subfolder of it even when reached through .., are
  // refused as outside; a link or a missing file counts as no file received.
  for (const refusal& r :
       std::vector<refusal>{{sub, "文件不在上传文件夹里"},
                            {other, "文件不在上传文件夹里"},
                            {up / "sub" / ".." / "sub" / "x.upload", "文件不在上传文件夹里"},
                            {link, "没有收到文件，再添加一次"},
                            {up / "missing.upload", "没有收到文件，再添加一次"}}) {
    SCOPED_TRACE(r.file.string());
    DoResult got = Do("modcart.local.add",
                      util::Dump(OrderedJson{{"file", r.file.string()}, {"fileName", "a.jar"}}));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err->message(), r.message);
    EXPECT_EQ(CodeOf(*got.err), 400);
  }
  EXPECT_TRUE(fs::exists(sub));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::is_symlink(link));

  // A name that is no jar is refused, and the upload goes all the same.
  const std::string bat = Upload("bat");
  DoResult got =
      Do("modcart.local.add", util::Dump(OrderedJson{{"file", bat}, {"fileName", "run.bat"}}));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err->message().find(".jar"), std::string::npos) << got.err->message();
  EXPECT_FALSE(fs::exists(bat));
  // And for a server name too long to be one.
  const std::string longName = Upload("long");
  got = Do("modcart.local.add",
           util::Dump(OrderedJson{
               {"file", longName}, {"fileName", "a.jar"}, {"inst", std::string(101, 'n')}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.err->message(), "服务器名称太长");
  EXPECT_FALSE(fs::exists(longName));
  // So does the upload for an unknown server.
  const std::string lost = Upload("lost");
  got = Do("modcart.local.add",
           util::Dump(OrderedJson{{"file", lost}, {"fileName", "a.jar"}, {"inst", "nope"}}));
  EXPECT_EQ(CodeOf(*got.err), 404);
  EXPECT_FALSE(fs::exists(lost));

  // A good one is staged, and the same content again is a duplicate.
  OrderedJson first =
      Value("modcart.local.add",
            util::Dump(OrderedJson{{"file", Upload("good", "1")}, {"fileName", "Good.jar"}}));
  EXPECT_EQ(first["added"].value("fileName", ""), "Good.jar");
  EXPECT_FALSE(first.value("duplicate", true));
  OrderedJson again =
      Value("modcart.local.add",
            util::Dump(OrderedJson{{"file", Upload("good", "1")}, {"fileName", "Good.jar"}}));
  EXPECT_TRUE(again.value("duplicate", false));
  EXPECT_EQ(again.value("total", 0), 1);
  // The assistant may not stage files.
  EXPECT_EQ(CodeOf(*Do("modcart.local.add", R"({"file":"x","fileName":"a.jar"})", kAssistant).err),
            403);
  // Removing by an upper-case hash works.
  OrderedJson removed = Value(
      "modcart.local.remove",
      util::Dump(OrderedJson{{"sha1", util::ToUpperASCII(first["added"].value("sha1", ""))}}));
  EXPECT_EQ(removed.value("total", -1), 0);
}

TEST_F(CartOpsTest, DepsAndTheFolderCheck) {
  BuildCart();
  Project("fabric-api", "Fabric API");
  Project("sodium", "Sodium", {{.project = "fabric-api"}});
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  // The cart's Sodium comes first and Fabric API second, marked fromDep; files carry no url in
  // this view.
  OrderedJson deps = Value("modcart.deps", R"({"inst":"s1"})");
  ASSERT_EQ(deps["files"].size(), 2u);
  EXPECT_TRUE(deps["files"][1].value("fromDep", false));
  EXPECT_FALSE(deps["files"][0].contains("url"));

  // The folder check reads the declarations offline.
  modcart::testing::writeMod(
      s1_ / "mods" / "a.jar",
      Json{{"schemaVersion", 1}, {"id", "a"}, {"version", "1"}, {"depends", {{"needed", ">=2"}}}});
  OrderedJson checked = Value("instance.mods.deps", R"({"inst":"s1"})");
  EXPECT_EQ(checked.value("count", 0), 1);
  EXPECT_EQ(checked["missing"][0].value("id", ""), "needed");
  EXPECT_EQ(checked["stale"], OrderedJson::array());
  EXPECT_EQ(checked.value("checked", 0), 1);

  // A folder that cannot be read is the server's fault, not the caller's.
  fs::remove_all(s1_ / "mods");
  // Replacing the mods folder with a plain file of the same name makes it unreadable.
  ASSERT_TRUE(util::WriteFile(s1_ / "mods", "not a folder"));
  DoResult unreadable = Do("instance.mods.deps", R"({"inst":"s1"})");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(CodeOf(*unreadable.err), 500);
}

TEST_F(CartOpsTest, DeletingAServerForgetsItsCart) {
  BuildCart();
  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  std::string sha1 = AddLocal("s1", "own.jar", "own");
  // Deleting s1 with its files must drop its cart items, its local jars and the staged copy.
  Value("instance.delete", R"({"inst":"s1","files":true})");
  EXPECT_TRUE(svc_->List("s1").empty());
  EXPECT_TRUE(svc_->Locals("s1").empty());
  EXPECT_FALSE(fs::exists(svc_->stagedPath("s1", sha1)));
}

}  // namespace
}  // namespace th::ops::catalog
