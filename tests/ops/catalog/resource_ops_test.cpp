// The Modrinth search and install of a server against a local fake of the Modrinth API.
#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "modcart/fake_graph.h"
#include "modcart/modcart.h"
#include "support/fake_http.h"
#include "util/crypto.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
namespace fs = std::filesystem;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;

class ResourceOpsTest : public CatalogTest {
 protected:
  // The catalog of the fixture, asking the fake instead of Modrinth.
  void BuildWithFake() {
    Build();
    // Build runs first for the manager, then reg_ is replaced by a registry whose Env points every
    // Modrinth address at the fake. The API goes under /v2 and the CDN is the fake's base.
    // Downloads go through a loopback client with a 10 ms pause, so no request leaves the machine.
    reg_ = New(Env{.Mgr = mgr_.get(),
                   .Port = 27333,
                   .Token = "0123456789abcdef0123456789abcdef",
                   .ModCart = modcart::New(
                       (root_ / "data" / "modcart").string(), modrinth_.URL("/v2"),
                       modcart::Options{.cdn = modrinth_.base(),
                                        .download_client = modcart::testing::loopbackClient(),
                                        .download_pause = std::chrono::milliseconds(10)}),
                   .ModrinthAPI = modrinth_.URL("/v2"),
                   .ModrinthCDN = modrinth_.base()});
  }
  // The query parameter `key` of the only request to `path`.
  std::string Param(const std::string& path, const std::string& key) {
    // Only the first recorded request to path is looked at. Three distinct answers let an
    // expectation tell a sent value from a missing key ((none)) and from no request at all ((no
    // request)).
    for (const RecordedRequest& r : modrinth_.Requests()) {
      if (r.path != path) continue;
      auto it = r.params.find(key);
      return it == r.params.end() ? "(none)" : it->second;
    }
    return "(no request)";
  }
  // Serves a project's version list as JSON at the path the install fetches.
  void Versions(const std::string& project, const OrderedJson& list) {
    modrinth_.Serve("/v2/project/" + project + "/version", util::Dump(list), "application/json");
  }

  FakeHttp modrinth_;
};

// A search reply mixing good and malformed hits: a bare 7 instead of an object, a string download
// count, a null icon, and counts of 1e300, -5 and 12.7. total_hits does not match the number of
// hits.
const char kSearchAnswer[] = R"({"hits":[
  {"project_id":"P1","slug":"one","title":"One","description":"first","downloads":1234567,
   "icon_url":"https://cdn/one.png","author":"x","categories":["paper"]},
  {"project_id":"P2","title":"Two","downloads":"many"},
  7,
  {"project_id":"P3","slug":"three","title":"Three","description":"","downloads":12,"icon_url":null},
  {"project_id":"P4","downloads":1e300},{"project_id":"P5","downloads":-5},{"project_id":"P6","downloads":12.7}
],"offset":0,"limit":20,"total_hits":3})";

// A paper server searches plugins. The facets hold the project type and a group of the three
// plugin platforms, with no game-version group.
TEST_F(ResourceOpsTest, PluginSearchHasTwoFacetGroupsAndNoVersion) {
  Server("lobby", {{"core", "paper"}});
  BuildWithFake();
  modrinth_.Serve("/v2/search", kSearchAnswer, "application/json");
  OrderedJson got = Value("instance.resources.search", R"({"inst":"lobby","q":"world edit"})");
  // The hits are normalized. The non-object 7 is dropped, and missing or null strings become
  // empty. A string count becomes 0, 1e300 clamps to the int64 maximum 9223372036854775807, -5
  // becomes 0, and 12.7 truncates to 12. Fields such as author and categories are left out.
  EXPECT_EQ(
      util::Dump(got),
      R"({"type":"plugin","hits":[)"
      R"({"project_id":"P1","slug":"one","title":"One","description":"first","downloads":1234567,"icon_url":"https://cdn/one.png"},)"
      R"({"project_id":"P2","slug":"","title":"Two","description":"","downloads":0,"icon_url":""},)"
      R"({"project_id":"P3","slug":"three","title":"Three","description":"","downloads":12,"icon_url":""},)"
      R"({"project_id":"P4","slug":"","title":"","description":"","downloads":9223372036854775807,"icon_url":""},)"
      R"({"project_id":"P5","slug":"","title":"","description":"","downloads":0,"icon_url":""},)"
      R"({"project_id":"P6","slug":"","title":"","description":"","downloads":12,"icon_url":""}]})");
  // limit 20 and index downloads are sent as fixed parameters with every search.
  EXPECT_EQ(Param("/v2/search", "limit"), "20");
  EXPECT_EQ(Param("/v2/search", "index"), "downloads");
  EXPECT_EQ(Param("/v2/search", "query"), "world edit");
  EXPECT_EQ(
      Param("/v2/search", "facets"),
      R"([["project_type:plugin"],["categories:paper","categories:spigot","categories:bukkit"]])");
  // Blanks of the search words travel as "+".
  ASSERT_EQ(modrinth_.Count("GET", "/v2/search"), 1u);
  // The raw target is inspected because the recorded params already hold the decoded query with
  // its blank.
  EXPECT_NE(modrinth_.Requests()[0].target.find("query=world+edit&facets="), std::string::npos)
      << modrinth_.Requests()[0].target;
}

// A fabric server searches mods, adding its loader and its game version as separate facet groups.
// With no q, an empty query is still sent.
TEST_F(ResourceOpsTest, ModSearchAddsTheGameVersionAndAnEmptyWordStillSearches) {
  Server("modded", {{"core", "fabric"}, {"mc", "1.20.1"}});
  BuildWithFake();
  modrinth_.Serve("/v2/search", R"({"hits":[]})", "application/json");
  EXPECT_EQ(util::Dump(Value("instance.resources.search", R"({"inst":"modded"})")),
            R"({"type":"mod","hits":[]})");
  EXPECT_EQ(Param("/v2/search", "query"), "");
  EXPECT_EQ(Param("/v2/search", "facets"),
            R"([["project_type:mod"],["categories:fabric"],["versions:1.20.1"]])");
}

// A vanilla server is refused as unsupported, an empty projectId is refused, and an unknown server
// gives 404. All are decided before any request, so the fake counts none.
TEST_F(ResourceOpsTest, RefusalsAndFailures) {
  Server("plain");  // vanilla
  Server("modded", {{"core", "fabric"}});
  BuildWithFake();
  // Only /v2/search answers 500. The project gone has nothing served, so its version fetch fails
  // as well.
  modrinth_.Status("/v2/search", 500, "down");
  ExpectFailures({
      {"instance.resources.search", R"({"inst":"plain","q":"x"})", "该核心不支持安装模组/插件",
       400},
      {"instance.resources.install", R"({"inst":"plain","projectId":"P1"})",
       "该核心不支持安装模组/插件", 400},
      {"instance.resources.install", R"({"inst":"modded","projectId":""})", "缺少项目 ID", 400},
      {"instance.resources.search", R"({"inst":"nobody"})", "服务器「nobody」不存在", 404},
      {"instance.resources.install", R"({"inst":"nobody","projectId":"P1"})",
       "服务器「nobody」不存在", 404},
  });
  // Nothing was asked for the refusals above.
  EXPECT_EQ(modrinth_.Count(""), 0u);
  DoResult r = Do("instance.resources.search", R"({"inst":"modded","q":"x"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 502);
  // rfind with position 0 is a starts-with test: the message begins with the prefix and the
  // upstream detail follows it.
  EXPECT_EQ(r.err->message().rfind("Modrinth 搜索失败: ", 0), 0u) << r.err->message();
  r = Do("instance.resources.install", R"({"inst":"modded","projectId":"gone"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 502);
  EXPECT_EQ(r.err->message().rfind("获取版本信息失败: ", 0), 0u) << r.err->message();
}

// The first version in the list, Sodium 0.5.3, is taken, and within it the primary file. The
// non-primary sources.jar is never requested. The directory part sub/dir of the filename is
// dropped, so the file lands at mods/sodium-0.5.3.jar.
TEST_F(ResourceOpsTest, InstallTakesThePrimaryFileOfTheNewestVersion) {
  fs::path dir = Server("modded", {{"core", "fabric"}, {"mc", "1.20.1"}});
  BuildWithFake();
  const std::string jar(4096, 'j');
  modrinth_.Serve("/files/sodium.jar", jar);
  Versions("AANobbMI", OrderedJson::array(
                           {{{"name", "Sodium 0.5.3"},
                             {"files",
                              {{{"url", modrinth_.URL("/files/sources.jar")},
                                {"filename", "sources.jar"},
                                {"primary", false}},
                               {{"url", modrinth_.URL("/files/sodium.jar")},
                                {"filename", "sub/dir/sodium-0.5.3.jar"},
                                {"primary", true},
                                {"size", 4096},
                                {"hashes", {{"sha1", util::HashHex(util::Digest::kSHA1, jar)}}}}}}},
                            {{"name", "Sodium 0.5.2"}, {"files", OrderedJson::array()}}}));
  EXPECT_EQ(util::Dump(
                Value("instance.resources.install", R"({"inst":"modded","projectId":"AANobbMI"})")),
            R"({"file":"mods/sodium-0.5.3.jar","version":"Sodium 0.5.3"})");
  auto written = util::ReadFile(dir / "mods" / "sodium-0.5.3.jar");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, jar);
  EXPECT_EQ(modrinth_.Count("GET", "/files/sources.jar"), 0u);
  // The version query sends loaders and game_versions as JSON arrays.
  EXPECT_EQ(Param("/v2/project/AANobbMI/version", "loaders"), R"(["fabric"])");
  EXPECT_EQ(Param("/v2/project/AANobbMI/version", "game_versions"), R"(["1.20.1"])");

  // A plugin server asks without a game version and puts the file into plugins.
  fs::path lobby = Server("lobby", {{"core", "velocity"}});
  // The registry is rebuilt after adding lobby, with a velocity core. Its single file has no
  // primary flag and no size, yet it is still taken.
  BuildWithFake();
  Versions("LP", OrderedJson::array(
                     {{{"name", "5.4"},
                       {"files",
                        {{{"url", modrinth_.URL("/files/sodium.jar")},
                          {"filename", "LuckPerms.jar"},
                          {"hashes", {{"sha1", util::HashHex(util::Digest::kSHA1, jar)}}}}}}}}));
  EXPECT_EQ(util::Dump(Value("instance.resources.install", R"({"inst":"lobby","projectId":"LP"})")),
            R"({"file":"plugins/LuckPerms.jar","version":"5.4"})");
  EXPECT_TRUE(fs::exists(lobby / "plugins" / "LuckPerms.jar"));
  EXPECT_EQ(Param("/v2/project/LP/version", "loaders"), R"(["velocity"])");
  // A plugin server sends no game_versions key at all, so Param reports (none).
  EXPECT_EQ(Param("/v2/project/LP/version", "game_versions"), "(none)");
}

TEST_F(ResourceOpsTest, InstallFailuresLeaveNoFile) {
  fs::path dir = Server("modded", {{"core", "neoforge"}, {"mc", "1.21.1"}});
  BuildWithFake();
  modrinth_.Serve("/files/a.jar", std::string(2048, 'a'));
  // An empty version list fails with 404 and names the game version. A version without files also
  // fails with 404. The filename mods/.. is rejected as a download failure with 502.
  Versions("none", OrderedJson::array());
  Versions("nofiles", OrderedJson::array({{{"name", "1.0"}, {"files", OrderedJson::array()}}}));
  Versions("dots",
           OrderedJson::array(
               {{{"name", "1.0"},
                 {"files", {{{"url", modrinth_.URL("/files/a.jar")}, {"filename", "mods/.."}}}}}}));
  Versions("badsum", OrderedJson::array({{{"name", "1.0"},
                                          {"files",
                                           {{{"url", modrinth_.URL("/files/a.jar")},
                                             {"filename", "a.jar"},
                                             {"hashes", {{"sha1", std::string(40, '0')}}}}}}}}));
  ExpectFailures({
      {"instance.resources.install", R"({"inst":"modded","projectId":"none"})",
       "该资源没有兼容 1.21.1 的版本", 404},
      {"instance.resources.install", R"({"inst":"modded","projectId":"nofiles"})",
       "该版本没有可下载文件", 404},
      {"instance.resources.install", R"({"inst":"modded","projectId":"dots"})",
       "下载失败: 文件名不合法（..）", 502},
  });
  // A file larger than the index says is not kept either.
  Versions("large",
           OrderedJson::array(
               {{{"name", "1.0"},
                 {"files",
                  {{{"url", modrinth_.URL("/files/a.jar")},
                    {"filename", "a.jar"},
                    {"size", 1500},
                    {"hashes",
                     {{"sha1", util::HashHex(util::Digest::kSHA1, std::string(2048, 'a'))}}}}}}}}));
  DoResult large = Do("instance.resources.install", R"({"inst":"modded","projectId":"large"})");
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(CodeOf(*large.err), 502);
  EXPECT_NE(large.err->message().find("文件过大（超过 1500 字节上限）"), std::string::npos)
      << large.err->message();
  EXPECT_FALSE(fs::exists(dir / "mods" / "a.jar"));
  // A file without a SHA-1 is never fetched.
  Versions("nosum",
           OrderedJson::array(
               {{{"name", "1.0"},
                 {"files", {{{"url", modrinth_.URL("/files/a.jar")}, {"filename", "a.jar"}}}}}}));
  ExpectFailures({{"instance.resources.install", R"({"inst":"modded","projectId":"nosum"})",
                   "下载失败: Modrinth 没给 a.jar 的 SHA-1，不下载", 502}});
  // A file whose digest does not match is not kept (the download client retries first).
  DoResult r = Do("instance.resources.install", R"({"inst":"modded","projectId":"badsum"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 502);
  EXPECT_EQ(r.err->message().rfind("下载失败: ", 0), 0u) << r.err->message();
  EXPECT_FALSE(fs::exists(dir / "mods" / "a.jar"));
  // The loader parameter is sent even for a project whose version list turns out empty.
  EXPECT_EQ(Param("/v2/project/none/version", "loaders"), R"(["neoforge"])");
}

// A version list of one version with one file; `size` 0 leaves the size out.
OrderedJson oneFile(const std::string& url, const std::string& name, const std::string& content,
                    int64_t size) {
  // The hash is always computed from content, so the checksum passes whenever the fake serves
  // those same bytes.
  OrderedJson f{{"url", url},
                {"filename", name},
                {"primary", true},
                {"hashes", {{"sha1", util::HashHex(util::Digest::kSHA1, content)}}}};
  // Any size of 0 or below leaves the key out, which lets a test drop the declared size entirely.
  if (size > 0) f["size"] = size;
  return OrderedJson::array({{{"name", "1.0"}, {"files", OrderedJson::array({f})}}});
}

// Existing files of the target name are checked before any download. Identical bytes count as
// installed and different bytes give 409 with the file kept. Downloads under 1024 bytes and URLs
// off the CDN are refused.
TEST_F(ResourceOpsTest, InstallNeverReplacesAFileAndRefusesTinyOnes) {
  fs::path dir = Server("modded", {{"core", "fabric"}, {"mc", "1.20.1"}});
  BuildWithFake();
  const std::string jar(2048, 'k');
  modrinth_.Serve("/files/k.jar", jar);
  Versions("K", oneFile(modrinth_.URL("/files/k.jar"), "k.jar", jar, 2048));
  // The same content already there answers as a download would, without a request.
  fs::create_directories(dir / "mods");
  ASSERT_TRUE(util::WriteFile(dir / "mods" / "k.jar", jar));
  EXPECT_EQ(util::Dump(Value("instance.resources.install", R"({"inst":"modded","projectId":"K"})")),
            R"({"file":"mods/k.jar","version":"1.0"})");
  // The fake saw no GET for the jar, so the answer came from the file already in mods.
  EXPECT_EQ(modrinth_.Count("GET", "/files/k.jar"), 0u);
  // A different file of that name stays as it is.
  ASSERT_TRUE(util::WriteFile(dir / "mods" / "k.jar", "mine"));
  ExpectFailures({{"instance.resources.install", R"({"inst":"modded","projectId":"K"})",
                   "mods 里已经有一个叫「k.jar」的文件，内容不一样，没有覆盖", 409}});
  EXPECT_EQ(util::ReadFile(dir / "mods" / "k.jar").value(), "mine");

  // Files under 1024 bytes are error pages, whether the index says so or not.
  const std::string tiny(500, 't');
  modrinth_.Serve("/files/t.jar", tiny);
  Versions("T1", oneFile(modrinth_.URL("/files/t.jar"), "t.jar", tiny, 500));
  Versions("T2", oneFile(modrinth_.URL("/files/t.jar"), "t.jar", tiny, 0));
  // T1 declares a size of 500 while T2 declares none. Both fail with the same message, so the tiny
  // check applies to the bytes actually downloaded, not only to the index.
  for (const char* id : {"T1", "T2"}) {
    SCOPED_TRACE(id);
    DoResult r = Do("instance.resources.install",
                    std::string(R"({"inst":"modded","projectId":")") + id + R"("})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message(), "下载失败: 文件过小 (500 字节)，疑似为错误页面");
    EXPECT_EQ(CodeOf(*r.err), 502);
    EXPECT_FALSE(fs::exists(dir / "mods" / "t.jar"));
  }
  // A file off the CDN is never fetched.
  Versions("OFF", oneFile("https://elsewhere.example/k.jar", "off.jar", jar, 2048));
  DoResult off = Do("instance.resources.install", R"({"inst":"modded","projectId":"OFF"})");
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(CodeOf(*off.err), 502);
  EXPECT_EQ(off.err->message().rfind("下载失败: ", 0), 0u) << off.err->message();
}

// The assistant's proposal names the server, its core and game version, and the raw project ID P9.
// The fake holds nothing for P9 and is never asked.
TEST_F(ResourceOpsTest, InstallPreviewNamesServerCoreVersionAndProject) {
  Server("modded", {{"core", "forge"}, {"mc", "1.20.1"}});
  BuildWithFake();
  // The assistant's call becomes a proposal with the plan; nothing is asked yet.
  DoResult r = Do("instance.resources.install", R"({"inst":"modded","projectId":"P9"})",
                  testing::kAssistant);
  ASSERT_TRUE(r.ok()) << r.err->message();
  ASSERT_TRUE(r.proposal.has_value());
  EXPECT_EQ(r.proposal->Plan.Summary, "给「modded」（forge 1.20.1）安装 Modrinth 项目 P9");
  EXPECT_TRUE(r.proposal->Plan.Warning.empty());
  EXPECT_EQ(modrinth_.Count(""), 0u);
}

}  // namespace
}  // namespace th::ops::catalog
