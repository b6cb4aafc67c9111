/*
 * Tests ResolveCF, which turns CurseForge project and file ids into download entries. A fixture
 * points the API at a local fake HTTP server. ResolveCF posts every file id to /v1/mods/files,
 * then the distinct project ids to /v1/mods. It sorts each reference into files ready to fetch,
 * pending entries with a reason, or unresolved entries with a why code. The last test checks the
 * text helpers used for site links, names, target folders and file names.
 */
#include "modpack/curseforge.h"

#include <gtest/gtest.h>

#include "dl/client.h"
#include "modpack/modpack_fixture.h"
#include "support/fake_http.h"

namespace th::modpack {
namespace {

using namespace testing;
using testsupport::FakeHttp;
using testsupport::Reply;

const char kEmptySha[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

class ResolveCFTest : public ::testing::Test {
 protected:
  ResolveCFTest() {
    // Starts from the default endpoints, then sends every request to the fake server with a short
    // timeout so that stalled replies fail quickly.
    api_ = CFApi::From(app::Endpoints{});
    api_.base = fake_.base();
    api_.client = std::make_shared<dl::Client>();
    api_.timeout = std::chrono::milliseconds(2000);
  }
  CFResolved Resolve(const std::vector<CFRef>& refs, const std::string& key = "k3y") {
    // The key defaults to a non-empty value so that requests are actually made.
    return ResolveCF({}, api_, TestPolicy(), nullptr, refs, key);
  }
  FakeHttp fake_;
  CFApi api_;
};

std::vector<CFRef> Refs(std::initializer_list<std::pair<int64_t, int64_t>> ids) {
  std::vector<CFRef> out;
  for (auto [p, f] : ids) out.push_back({.ProjectID = p, .FileID = f});
  return out;
}

TEST_F(ResolveCFTest, NoReferencesAsksNothing) {
  // With no references nothing is asked, so even an empty key gives no error.
  CFResolved r = Resolve({}, "");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.files.empty() && r.unresolved.empty());
  EXPECT_EQ(fake_.Count(""), 0u);
}

TEST_F(ResolveCFTest, NoKeyLeavesEveryReferenceUnresolved) {
  // Without a key no request is made, and every reference is kept as unresolved with why "nokey"
  // and the default folder mods.
  CFResolved r = Resolve(Refs({{1, 10}, {2, 20}, {3, 30}}), "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "未配置 CurseForge API Key（可在全局设置填写，或改用 Modrinth 格式整合包）");
  ASSERT_EQ(r.unresolved.size(), 3u);
  for (const CFRef& ref : r.unresolved) {
    EXPECT_EQ(ref.Why, "nokey");
    EXPECT_EQ(ref.Dir, "mods");
  }
  EXPECT_EQ(fake_.Count(""), 0u);
}

TEST_F(ResolveCFTest, FailedFilesRequestLeavesEveryReferenceUnresolved) {
  // A 403 reply, a reply slower than the timeout, and a body that is not JSON each leave every
  // reference unresolved with why "api"; the 403 message names the status.
  fake_.Status("/v1/mods/files", 403, "{}");
  CFResolved r = Resolve(Refs({{1, 10}, {2, 20}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "CurseForge API HTTP 403（请检查 API Key）");
  ASSERT_EQ(r.unresolved.size(), 2u);
  EXPECT_EQ(r.unresolved[0].Why, "api");

  // The stall outlasts the 200 ms timeout set just below.
  fake_.Stall("/v1/mods/files", std::chrono::milliseconds(5000));
  api_.timeout = std::chrono::milliseconds(200);
  r = Resolve(Refs({{1, 10}}));
  ASSERT_TRUE(r.error);
  ASSERT_EQ(r.unresolved.size(), 1u);
  EXPECT_EQ(r.unresolved[0].Why, "api");

  fake_.Serve("/v1/mods/files", "{not json", "application/json");
  r = Resolve(Refs({{1, 10}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.unresolved[0].Why, "api");
}

TEST_F(ResolveCFTest, ResolvesPlacesAndExplains) {
  const std::string cdn = "https://edge.forgecdn.net/files/";
  // File 10 lists an odd value before a SHA-1, and file 30 has only an algo 2 hash. Files 40 and
  // 50 have names that are refused, 60 has no download link, 70 is on another host and 80 uses
  // plain http.
  std::string files = std::string(R"({"data":[
    {"id":10,"fileName":"a.jar","downloadUrl":")") +
                      cdn + R"(a.jar","fileLength":5,"hashes":[{"value":"x","algo":1},{"value":")" +
                      kEmptySha + R"(","algo":1}]},
    {"id":20,"fileName":"Faithful.zip","downloadUrl":")" +
                      cdn + R"(f.zip","hashes":[{"value":")" + kEmptySha + R"(","algo":1}]},
    {"id":30,"fileName":"shader.zip","downloadUrl":")" +
                      cdn + R"(s.zip","hashes":[{"value":"abc","algo":2}]},
    {"id":40,"fileName":"bad?.jar","downloadUrl":")" +
                      cdn + R"(b.jar"},
    {"id":50,"fileName":"dot.","downloadUrl":")" +
                      cdn + R"(d"},
    {"id":60,"fileName":"nodist.jar","downloadUrl":""},
    {"id":70,"fileName":"dp.zip","downloadUrl":"https://files.example.org/dp.zip","hashes":[{"value":")" +
                      kEmptySha + R"(","algo":1}]},
    {"id":80,"fileName":"plain.jar","downloadUrl":"http://edge.forgecdn.net/p.jar","hashes":[{"value":")" +
                      kEmptySha + R"(","algo":1}]}
  ]})";
  fake_.Serve("/v1/mods/files", files, "application/json");
  // Project 1's name holds a newline and a double space to be cleaned, and 2's link says
  // texture-packs. 3's link is http, so cfSite refuses it and the folder comes from classId 6552.
  // 7 has no link, and 9 is not returned.
  fake_.Serve("/v1/mods", R"({"data":[
    {"id":1,"name":"A\nmod  name","classId":6,"links":{"websiteUrl":"https://www.curseforge.com/minecraft/mc-mods/a/"}},
    {"id":2,"name":"Faithful","classId":6,"links":{"websiteUrl":"https://www.curseforge.com/minecraft/texture-packs/faithful"}},
    {"id":3,"name":"Shader","classId":6552,"links":{"websiteUrl":"http://www.curseforge.com/x"}},
    {"id":7,"name":"Datapack","classId":6945}
  ]})",
              "application/json");
  CFResolved r = Resolve(Refs(
      {{1, 10}, {2, 20}, {3, 30}, {1, 40}, {1, 50}, {1, 60}, {7, 70}, {1, 80}, {9, 90}, {1, 10}}));
  EXPECT_FALSE(r.error) << r.error->message();

  // What was asked: every file id with repeats, every project once, with the key.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/mods/files");
  EXPECT_EQ(reqs[0].body, R"({"fileIds":[10,20,30,40,50,60,70,80,90,10]})");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "k3y");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Project ids are sent once each, in first-seen order.
  EXPECT_EQ(reqs[1].body, R"({"modIds":[1,2,3,7,9]})");

  // The repeated reference to file 10 yields a second copy of mods/a.jar. Size comes from
  // fileLength, and only algo 1 hashes are considered.
  ASSERT_EQ(r.files.size(), 3u);
  EXPECT_EQ(r.files[0].Path, "mods/a.jar");
  EXPECT_EQ(r.files[0].SHA1, kEmptySha) << "the last SHA-1 counts";
  EXPECT_EQ(r.files[0].Size, 5);
  EXPECT_EQ(r.files[1].Path, "resourcepacks/Faithful.zip");
  EXPECT_EQ(r.files[2].Path, "mods/a.jar");

  // File 30 has no algo 1 hash, so it waits with nohash. File 70 is not on edge.forgecdn.net, so
  // it waits with host and keeps its URL. File 80 uses http and gets badurl. Project 7 has no
  // link, and its class id still leads to mods.
  ASSERT_EQ(r.pending.size(), 3u);
  EXPECT_EQ(r.pending[0].Path, "shaderpacks/shader.zip");
  EXPECT_EQ(r.pending[0].Reason, "nohash");
  EXPECT_EQ(r.pending[1].Path, "mods/dp.zip");
  EXPECT_EQ(r.pending[1].Reason, "host");
  EXPECT_EQ(r.pending[1].URLs, std::vector<std::string>{"https://files.example.org/dp.zip"});
  EXPECT_EQ(r.pending[2].Reason, "badurl");

  // Files 40 (a '?') and 50 (a trailing dot) fail the name check. They carry the cleaned project
  // name and a files page built from the link without its trailing slash. File 60 has an empty
  // download link. File 90 is missing from the reply, so it gets gone, the default folder and no
  // page, since project 9 is unknown.
  ASSERT_EQ(r.unresolved.size(), 4u);
  EXPECT_EQ(r.unresolved[0].FileID, 40);
  EXPECT_EQ(r.unresolved[0].Why, "name");
  EXPECT_EQ(r.unresolved[0].Name, "A mod name");
  EXPECT_EQ(r.unresolved[0].URL, "https://www.curseforge.com/minecraft/mc-mods/a/files/40");
  EXPECT_EQ(r.unresolved[1].Why, "name");
  EXPECT_EQ(r.unresolved[2].Why, "nodist");
  EXPECT_EQ(r.unresolved[2].FileName, "nodist.jar");
  EXPECT_EQ(r.unresolved[3].FileID, 90);
  EXPECT_EQ(r.unresolved[3].Why, "gone");
  EXPECT_EQ(r.unresolved[3].Dir, "mods");
  EXPECT_EQ(r.unresolved[3].URL, "");
}

TEST_F(ResolveCFTest, FailedProjectsRequestIsAWarning) {
  fake_.Serve(
      "/v1/mods/files",
      std::string(
          R"({"data":[{"id":10,"fileName":"a.zip","downloadUrl":"https://edge.forgecdn.net/a.zip","hashes":[{"value":")") +
          kEmptySha + R"(","algo":1}]}]})",
      "application/json");
  // Only the projects request fails: the file still resolves, into mods since no class is known,
  // and the error becomes a warning that wraps the HTTP message.
  fake_.Status("/v1/mods", 500);
  CFResolved r = Resolve(Refs({{2, 10}}));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "没查到这些文件各属于哪一类（CurseForge API HTTP 500（请检查 API "
            "Key）），全部按模组放进了 mods");
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].Path, "mods/a.zip");
}

TEST(CurseForgeText, SitePagesNamesAndFolders) {
  const CFApi api = CFApi::From(app::Endpoints{});
  struct SiteCase {
    std::string in, out;
  } sites[] = {
      {" https://www.curseforge.com/minecraft/mc-mods/jei/#files ",
       "https://www.curseforge.com/minecraft/mc-mods/jei"},
      {"https://curseforge.com/minecraft/mc-mods/jei",
       "https://curseforge.com/minecraft/mc-mods/jei"},
      {"http://www.curseforge.com/minecraft/mc-mods/jei", ""},
      {"https://evil.example/minecraft/mc-mods/jei", ""},
      {"https://user@www.curseforge.com/x", ""},
      {"https://WWW.CurseForge.com/x", ""},
      {"", ""},
  };
  for (const SiteCase& c : sites) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cfSite(api, c.in), c.out);
  }
  // Runs of whitespace become one space, the DEL character is removed and the ends are trimmed.
  // Names over 80 characters are cut to 80 plus an ellipsis, while exactly 80 is kept as is.
  EXPECT_EQ(cleanName(" A\n\tmod  \x7f name "), "A mod name");
  EXPECT_EQ(cleanName(std::string(100, 'x')), std::string(80, 'x') + "…");
  EXPECT_EQ(cleanName(std::string(80, 'x')), std::string(80, 'x'));
  // A known folder in the link decides over the class id. With no link, or an unknown folder such
  // as modpacks, the class id decides, and 6945 falls to mods.
  EXPECT_EQ(cfDir("https://www.curseforge.com/minecraft/texture-packs/x", 6), "resourcepacks");
  EXPECT_EQ(cfDir("https://www.curseforge.com/minecraft/shaders/x", 6), "shaderpacks");
  EXPECT_EQ(cfDir("https://www.curseforge.com/minecraft/data-packs/x", 6), "datapacks");
  EXPECT_EQ(cfDir("", 12), "resourcepacks");
  EXPECT_EQ(cfDir("", 6552), "shaderpacks");
  EXPECT_EQ(cfDir("", 6945), "mods");
  EXPECT_EQ(cfDir("https://www.curseforge.com/minecraft/modpacks/x", 12), "resourcepacks");
  // A file name is refused for a '?', a trailing dot, a control character or a reserved device
  // name such as CON.
  EXPECT_TRUE(cfFileNameOK("jei-1.20.1.jar"));
  EXPECT_FALSE(cfFileNameOK("a?.jar"));
  EXPECT_FALSE(cfFileNameOK("a."));
  EXPECT_FALSE(cfFileNameOK("a\x7f.jar"));
  EXPECT_FALSE(cfFileNameOK("CON.jar"));
}

}  // namespace
}  // namespace th::modpack
