/*
 * Tests Parse, which looks for modrinth.index.json or a modpack manifest.json at the top of a zip
 * or one wrapper folder deep. It returns a Pack with format, name, game version, loader core, root
 * and override folders. Modrinth entries are split between Files, which are ready to download, and
 * Pending, which carries a reason; manifest entries become project and file references. Each
 * fixture test writes its items to a zip in a temporary directory and parses it with the real
 * allow-list policy. The last tests call Reclassify and PendingNote directly.
 */
#include <gtest/gtest.h>

#include "modpack/index.h"
#include "modpack/modpack_fixture.h"

namespace th::modpack {
namespace {

using namespace testing;

// This 40-hex-digit value serves as the well-formed sha1 for every entry that has one.
const char kSha[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

class ParseTest : public ::testing::Test {
 protected:
  // Each call overwrites p.zip in the same temporary directory unless another name is given.
  Result<Pack> ParseItems(const std::vector<ZipItem>& items, const std::string& file = "p.zip") {
    const fs::path p = dir_.path() / file;
    testsupport::WriteZip(p, items);
    return Parse(p.string(), policy_);
  }
  testsupport::ScopedTempDir dir_;
  Policy policy_ = TestPolicy();
};

// Builds a minimal index named Pack. deps and files are spliced in as raw JSON, so callers must
// pass valid JSON text.
std::string MrIndex(const std::string& deps, const std::string& files) {
  return R"({"formatVersion":1,"name":"Pack","dependencies":)" + deps + R"(,"files":)" + files +
         "}";
}

// Walks each entry through the split. a has a sha1 and an allowed https URL, so it goes to Files;
// the foreign URL is dropped and fileSize 10 is kept. b has its backslash normalised, but its only
// URL is http, so it becomes badurl. c has no hash and keeps no URLs (nohash). d has a hash but
// only a foreign host (host), so its URL and hash are kept for later trust. e has an allowed host
// but no hash (nohash). client.jar is server-unsupported and is dropped. nullenv.jar has env null,
// which counts as absent, and its keys in other case are still read.
TEST_F(ParseTest, ModrinthIndexSortsFilesByHostAndHash) {
  const std::string files =
      std::string(R"([
    {"path":"mods/a.jar","hashes":{"sha1":")") +
      kSha +
      R"("},"downloads":["https://cdn.modrinth.com/a.jar","https://other.example/a.jar"],"fileSize":10},
    {"path":"mods\\b.jar","hashes":{"sha1":")" +
      kSha + R"("},"downloads":["http://cdn.modrinth.com/b.jar"]},
    {"path":"mods/c.jar","downloads":["https://other.example/c.jar"]},
    {"path":"mods/d.jar","hashes":{"sha1":")" +
      kSha + R"("},"downloads":["https://other.example/d.jar"]},
    {"path":"mods/e.jar","downloads":["https://cdn.modrinth.com/e.jar"]},
    {"path":"mods/client.jar","env":{"server":"unsupported"},"downloads":["https://cdn.modrinth.com/x"]},
    {"path":"mods/nullenv.jar","env":null,"hashes":{"SHA1":")" +
      kSha + R"("},"Downloads":["https://github.com/x"]}
  ])";
  auto p = ParseItems({{"modrinth.index.json",
                        MrIndex(R"({"minecraft":"1.20.1","fabric-loader":"0.15.0"})", files)},
                       {"overrides/config/a.txt", "x"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Format, "mrpack");
  EXPECT_EQ(p->Name, "Pack");
  EXPECT_EQ(p->MC, "1.20.1");
  EXPECT_EQ(p->Core, "fabric");
  EXPECT_EQ(p->Loader, "0.15.0");
  // A top-level index gives an empty Root, and both override folder names are listed without a
  // prefix.
  EXPECT_EQ(p->Root, "");
  EXPECT_EQ(p->OverrideDirs, (std::vector<std::string>{"overrides", "server-overrides"}));
  // Of the seven entries, two are ready, four are pending in archive order, and client.jar is
  // gone.
  ASSERT_EQ(p->Files.size(), 2u);
  EXPECT_EQ(p->Files[0].Path, "mods/a.jar");
  EXPECT_EQ(p->Files[0].URLs, std::vector<std::string>{"https://cdn.modrinth.com/a.jar"});
  EXPECT_EQ(p->Files[0].Size, 10);
  EXPECT_EQ(p->Files[1].Path, "mods/nullenv.jar");
  ASSERT_EQ(p->Pending.size(), 4u);
  EXPECT_EQ(p->Pending[0].Path, "mods/b.jar");
  EXPECT_EQ(p->Pending[0].Reason, "badurl");
  EXPECT_EQ(p->Pending[1].Reason, "nohash");
  EXPECT_TRUE(p->Pending[1].URLs.empty());
  EXPECT_EQ(p->Pending[2].Reason, "host");
  EXPECT_EQ(p->Pending[2].URLs, std::vector<std::string>{"https://other.example/d.jar"});
  EXPECT_EQ(p->Pending[2].SHA1, kSha);
  EXPECT_EQ(p->Pending[3].Path, "mods/e.jar");
  EXPECT_EQ(p->Pending[3].Reason, "nohash");
}

// neoforge, forge and fabric-loader keys map to their cores, and an empty fabric-loader version
// falls back to vanilla. quilt-loader and a missing minecraft version are refused, and their
// expected messages are compared exactly.
TEST_F(ParseTest, ModrinthLoadersAndRefusals) {
  struct Case {
    std::string deps;
    std::string core;     // empty: error
    std::string message;  // expected error
  } cases[] = {
      {R"({"minecraft":"1.20.1","neoforge":"20.1.5"})", "neoforge", ""},
      {R"({"minecraft":"1.20.1","forge":"47.2.0"})", "forge", ""},
      {R"({"minecraft":"1.20.1","fabric-loader":""})", "vanilla", ""},
      {R"({"minecraft":"1.20.1","quilt-loader":"0.20"})", "", "暂不支持 Quilt 加载器的整合包"},
      {R"({"fabric-loader":"0.15"})", "", "整合包未声明 Minecraft 版本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deps);
    auto p = ParseItems({{"modrinth.index.json", MrIndex(c.deps, "[]")}});
    if (c.core.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.message);
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->Core, c.core);
    }
  }
  // Broken JSON is reported with the index name followed by the parser's message.
  auto bad = ParseItems({{"modrinth.index.json", "{nope"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析 modrinth.index.json 失败: "));
  // A ../ path in the files list refuses the whole pack.
  auto escape = ParseItems(
      {{"modrinth.index.json", MrIndex(R"({"minecraft":"1.20.1"})", R"([{"path":"../x"}])")}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error().message(), "整合包内含非法路径: ../x");
}

// The manifest starts with a UTF-8 byte order mark, which must be skipped before JSON parsing. The
// wrapper folder MyPack becomes Root and prefixes the overrides folder named in the manifest. Of
// the two loaders, the one marked primary wins, and neoforge-47.1.80 is split into core neoforge
// and version 47.1.80. A reference without required reads as false.
TEST_F(ParseTest, CurseForgeManifestWithBOMAndWrapperFolder) {
  const std::string manifest = std::string("\xEF\xBB\xBF") + R"({
    "manifestType":"minecraftModpack","name":"CF Pack","overrides":"over",
    "minecraft":{"version":"1.20.1","modLoaders":[{"id":"forge-47.1.0"},{"id":"neoforge-47.1.80","primary":true}]},
    "files":[{"projectID":1,"fileID":11,"required":true},{"projectID":2,"fileID":22}]})";
  auto p = ParseItems({{"MyPack/manifest.json", manifest}, {"MyPack/over/config/x", "1"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Format, "curseforge");
  EXPECT_EQ(p->Name, "CF Pack");
  EXPECT_EQ(p->Root, "MyPack");
  EXPECT_EQ(p->Core, "neoforge");
  EXPECT_EQ(p->Loader, "47.1.80");
  EXPECT_EQ(p->OverrideDirs, std::vector<std::string>{"MyPack/over"});
  ASSERT_EQ(p->CFRefs.size(), 2u);
  EXPECT_EQ(p->CFRefs[0].ProjectID, 1);
  EXPECT_EQ(p->CFRefs[0].FileID, 11);
  EXPECT_TRUE(p->CFRefs[0].Required);
  EXPECT_FALSE(p->CFRefs[1].Required);
}

TEST_F(ParseTest, CurseForgeLoaderRules) {
  // Builds a top-level manifest from a raw loader list and an overrides value.
  auto with = [&](const std::string& loaders, const std::string& overrides = "") {
    return ParseItems(
        {{"manifest.json", R"({"manifestType":"minecraftModpack","overrides":")" + overrides +
                               R"(","minecraft":{"version":"1.20.1","modLoaders":)" + loaders +
                               "}}"}});
  };
  auto empty = with("[]");
  ASSERT_FALSE(empty);
  // An empty loader list gives the unrecognised-loader message with nothing after the colon.
  EXPECT_EQ(empty.error().message(), "无法识别整合包加载器: ");
  EXPECT_EQ(with(R"([{"id":"quilt-0.1"}])").error().message(), "暂不支持 Quilt 加载器的整合包");
  // The id prefix is matched case-sensitively, so Forge-1 is unrecognised.
  EXPECT_EQ(with(R"([{"id":"Forge-1"}])").error().message(), "无法识别整合包加载器: Forge-1");
  auto slash = with(R"([{"id":"fabric-0.15.0"}])", "/");
  ASSERT_TRUE(slash);
  EXPECT_EQ(slash->Core, "fabric");
  // An overrides value of "/" means the archive root, which appears as an empty string in
  // OverrideDirs.
  EXPECT_EQ(slash->OverrideDirs, std::vector<std::string>{""});
  auto bad = ParseItems({{"manifest.json", "not json"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析 manifest.json 失败: "));
}

// Checks where the index is searched for: a top-level index beats a wrapped one, and a content
// folder or a deeper level is never searched.
TEST_F(ParseTest, IndexSearchRules) {
  const std::string mr = MrIndex(R"({"minecraft":"1.20.1"})", "[]");
  const std::string cf =
      R"({"manifestType":"minecraftModpack","minecraft":{"version":"1.20.1","modLoaders":[{"id":"forge-1"}]}})";
  // A top-level index wins over a wrapped one.
  auto top = ParseItems({{"Wrap/modrinth.index.json", mr}, {"modrinth.index.json", mr}});
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Root, "");
  // Content folders and deeper levels hold no index.
  auto none = ParseItems({{"config/manifest.json", cf}, {"a/b/manifest.json", cf}});
  ASSERT_FALSE(none);
  // The hint comes from the final failure, after server detection has also found nothing.
  EXPECT_EQ(none.error().hint(), "没认出这个压缩包，既没有整合包清单，也看不出是服务端");
  // Both kinds in one folder.
  auto both = ParseItems({{"P/modrinth.index.json", mr}, {"P/manifest.json", cf}});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(),
            "「P」里同时有 modrinth.index.json 和 "
            "manifest.json，没法判断是哪种整合包。请只留一份再导入。");
  EXPECT_EQ(both.error().hint(), "同一个文件夹里两种整合包清单都有，没法判断是哪种");
  // Several folders: sorted, four then "…".
  auto two = ParseItems({{"B/modrinth.index.json", mr}, {"A/manifest.json", cf}});
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("（A、B）"), std::string::npos);
  std::vector<ZipItem> six;
  for (const char* f : {"F", "E", "D", "C", "B", "A"})
    six.push_back({std::string(f) + "/manifest.json", cf});
  auto many = ParseItems(six);
  ASSERT_FALSE(many);
  // Six folders show only the first four, sorted, followed by an ellipsis.
  EXPECT_NE(many.error().message().find("（A、B、C、D、…）"), std::string::npos);
  EXPECT_EQ(many.error().hint(), "压缩包里有不止一份整合包清单，没法判断用哪份");
}

// A manifest.json of another type, with no type, or with a null minecraft value is skipped rather
// than refused, so the wrapped index is found and Root becomes Wrap.
TEST_F(ParseTest, OtherProgramsManifestsArePassedOver) {
  const std::string mr = MrIndex(R"({"minecraft":"1.20.1"})", "[]");
  for (const std::string manifest : {R"({"manifestType":"somethingElse","minecraft":{}})",
                                     R"({"version":3,"name":"x"})", R"({"minecraft":null})"}) {
    SCOPED_TRACE(manifest);
    auto p = ParseItems({{"manifest.json", manifest}, {"Wrap/modrinth.index.json", mr}});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Format, "mrpack");
    EXPECT_EQ(p->Root, "Wrap");
    EXPECT_EQ(p->OverrideDirs,
              (std::vector<std::string>{"Wrap/overrides", "Wrap/server-overrides"}));
  }
}

// The file begins with the zip signature bytes but is not a zip, so it fails at opening, before
// any index search.
TEST_F(ParseTest, NotAZipIsRefusedWithTheOpeningError) {
  ASSERT_TRUE(util::WriteFile(dir_.path() / "x.mrpack", "PK not really"));
  auto p = Parse((dir_.path() / "x.mrpack").string(), policy_);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("无法打开整合包（需为 .mrpack 或 zip）: "));
}

// Reclassify re-checks only the entries pending for host, using the trust callback. a gains a
// trusted URL and moves to Files with just that URL. b stays pending. c keeps nohash even though
// its URL is trusted, and d keeps badurl. The remaining pending entries keep their order.
TEST(Pack, ReclassifyMovesOnlyHostFilesWithATrustedAddress) {
  Pack p;
  p.Pending = {
      {{.Path = "a", .SHA1 = "1", .URLs = {"https://trusted.example/a", "https://x.example/a"}},
       "host",
       ""},
      {{.Path = "b", .SHA1 = "1", .URLs = {"https://x.example/b"}}, "host", ""},
      {{.Path = "c", .URLs = {"https://trusted.example/c"}}, "nohash", ""},
      {{.Path = "d", .URLs = {}}, "badurl", ""},
  };
  p.Reclassify(TestPolicy(), [](std::string_view h) { return h == "trusted.example"; });
  ASSERT_EQ(p.Files.size(), 1u);
  EXPECT_EQ(p.Files[0].Path, "a");
  EXPECT_EQ(p.Files[0].URLs, std::vector<std::string>{"https://trusted.example/a"});
  ASSERT_EQ(p.Pending.size(), 3u);
  EXPECT_EQ(p.Pending[0].Path, "b");
  EXPECT_EQ(p.Pending[1].Path, "c");
  EXPECT_EQ(p.Pending[2].Path, "d");
}

TEST(Pack, PendingNotes) {
  // Each reason maps to the explanation shown to the user, and cf gets a short fixed text.
  EXPECT_NE(PendingNote("host").find("只允许 Modrinth、GitHub、GitLab"), std::string::npos);
  EXPECT_NE(PendingNote("badurl").find("不是 https"), std::string::npos);
  EXPECT_NE(PendingNote("nohash").find("校验值"), std::string::npos);
  EXPECT_EQ(PendingNote("cf"), "无法自动下载");
}

}  // namespace
}  // namespace th::modpack
