/*
 * Tests choosing and installing Simple Voice Chat from Modrinth. pickSVC is checked first on
 * hand-built records, then InstallSVC runs against the fake from SVCInstallTest. The request log
 * and downloads() show how far each attempt got. Refusals come before any request, and a malformed
 * list or file record fails before any jar is fetched. A jar built for another loader is caught
 * after its download, and name clashes are caught both before and during the download. Only one
 * installation runs at a time.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "fixture.h"
#include "modrinth_fixture.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "support/eventually.h"
#include "support/fake_http.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The url and sha1 are placeholders: pickSVC only ranks records and fetches nothing.
mrVersion version(std::string number, std::string type, std::string date,
                  std::string loader = "neoforge", std::string mc = "1.21.1") {
  return {.version_number = std::move(number),
          .version_type = std::move(type),
          .date_published = std::move(date),
          .loaders = {std::move(loader)},
          .game_versions = {std::move(mc)},
          .files = {{.url = "u", .filename = "f.jar", .primary = true, .sha1 = "s"}}};
}

// Ranking as traced by the cases: release beats beta, which beats alpha, and an unknown type ranks
// as release. Within a rank the newest date_published wins, and fractional seconds still parse.
// Equal times keep the first listed record, and an unparseable date ranks oldest. Records whose
// loader or game version differ are skipped, as is a record with no files.
TEST(MusicPickSVC, ReleaseFirstThenNewest) {
  struct Case {
    std::string name;
    std::vector<mrVersion> list;
    std::string want;  // "" = none
  } cases[] = {
      {"release over newer beta",
       {version("b", "beta", "2025-03-01T00:00:00Z"),
        version("r", "release", "2024-01-01T00:00:00Z")},
       "r"},
      {"only a beta", {version("b", "beta", "2025-03-01T00:00:00Z")}, "b"},
      {"beta over alpha",
       {version("a", "alpha", "2025-05-01T00:00:00Z"),
        version("b", "beta", "2020-01-01T00:00:00Z")},
       "b"},
      {"newest release",
       {version("old", "release", "2024-01-01T00:00:00Z"),
        version("new", "release", "2024-06-01T10:00:00.123456Z")},
       "new"},
      {"equal times keep the first",
       {version("one", "release", "2024-01-01T00:00:00Z"),
        version("two", "release", "2024-01-01T00:00:00Z")},
       "one"},
      {"unknown type ranks as release, bad date as oldest",
       {version("odd", "snapshot", "yesterday"), version("r", "release", "2024-01-01T00:00:00Z")},
       "r"},
      {"other loader or game version",
       {version("f", "release", "2024-01-01T00:00:00Z", "fabric"),
        version("g", "release", "2024-01-01T00:00:00Z", "neoforge", "1.21")},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = pickSVC(c.list, "neoforge", "1.21.1");
    EXPECT_EQ(got ? got->version_number : "", c.want);
  }
  mrVersion noFiles = version("x", "release", "2024-01-01T00:00:00Z");
  noFiles.files.clear();
  EXPECT_FALSE(pickSVC({noFiles}, "neoforge", "1.21.1"));
}

// A newer beta loses to the release. The list query carries loaders and game_versions as
// URL-encoded JSON arrays. A stopped server needs no restart and gets no mark. The .disabled jar
// is reported by the preview but left in place. Exactly two regular files show that no temporary
// file is left behind.
TEST_F(SVCInstallTest, InstallsTheReleaseAndAsksForTheServersLoader) {
  auto dir = addServer("neo");
  fs::create_directories(dir / "mods");
  testsupport::WriteZip(dir / "mods" / "voicechat-old.jar.disabled", svcEntries("neoforge", "0"));
  Json list = Json::array(
      {serveJar("voicechat-beta.jar", "neoforge", "1.21.1-2.6.0", "beta", "2025-01-01T00:00:00Z"),
       serveJar("voicechat-neoforge-1.21.1-2.5.26.jar", "neoforge", "1.21.1-2.5.26")});
  serveList(list);
  Service s(deps());
  auto plan = s.PreviewSVC("neo");
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(plan->Loader, "neoforge");
  EXPECT_THAT(plan->Disabled, ElementsAre("voicechat-old.jar.disabled"));
  auto r = s.InstallSVC({}, "neo");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(util::Dump(ToJson(*r)),
            R"({"file":"voicechat-neoforge-1.21.1-2.5.26.jar","version":"1.21.1-2.5.26",)"
            R"("name":"1.21.1-2.5.26","restart":false})");
  auto reqs = modrinth_.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().target,
            std::string(kList) + "?loaders=%5B%22neoforge%22%5D&game_versions=%5B%221.21.1%22%5D");
  EXPECT_TRUE(fs::exists(dir / "mods" / "voicechat-old.jar.disabled"));
  EXPECT_TRUE(s.detectSVC(dir).installed);
  EXPECT_THAT(insts_->Lines("neo"),
              ElementsAre("[Tarnhold] 音乐共享：已从 Modrinth 安装 Simple Voice Chat 1.21.1-2.5.26"
                          "（voicechat-neoforge-1.21.1-2.5.26.jar）"));
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.restart, IsEmpty());
  // Nothing but the jar and the disabled one stayed in mods.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir / "mods")) files += e.is_regular_file();
  EXPECT_EQ(files, 2);
}

// Mohist asks Modrinth for the forge loader. The only record is a beta, so it is taken. Because
// the server is running, the result asks for a restart and marks "svc".
TEST_F(SVCInstallTest, MohistAsksForgeAndARunningServerIsMarked) {
  auto dir = addServer("mo", "mohist", "1.20.1");
  insts_->SetStatus("mo", "running");
  Json v = serveJar("voicechat-forge.jar", "forge", "1.20.1-2.5.0", "beta");
  v["game_versions"] = {"1.20.1"};
  serveList(Json::array({v}));
  Service s(deps());
  auto r = s.InstallSVC({}, "mo");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(modrinth_.Requests().front().target,
            std::string(kList) + "?loaders=%5B%22forge%22%5D&game_versions=%5B%221.20.1%22%5D");
  EXPECT_EQ(r->type, "beta");
  EXPECT_TRUE(r->restart);
  EXPECT_THAT(insts_->Lines("mo").back(), HasSubstr("（voicechat-forge.jar），重启服务器后生效"));
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.restart["mo"], ElementsAre("svc"));
}

// renamed.jar is recognised as Simple Voice Chat by its contents, not its name. Forge 1.20 is
// below 1.20.1, Fabric is refused, and an unknown server gives 404. None of these reach the fake.
TEST_F(SVCInstallTest, RefusesBeforeAnyRequest) {
  auto dir = addServer("neo");
  fs::create_directories(dir / "mods");
  testsupport::WriteZip(dir / "mods" / "renamed.jar", svcEntries("neoforge", "2.5"));
  addServer("old", "forge", "1.20");
  addServer("fab", "fabric", "1.21.1");
  Service s(deps());
  expectError(s.InstallSVC({}, "neo").error(), 400,
              "mods 里已经有 Simple Voice Chat 2.5（renamed.jar），不用再装");
  expectError(s.InstallSVC({}, "old").error(), 400,
              "桥接模组要 Forge 1.20.1 或更新（这台是 1.20）：更早的 Forge 没有它用的加载方式");
  expectError(s.InstallSVC({}, "fab").error(), 400,
              "Fabric 版的桥接模组还没做，现在只支持 NeoForge 和 Forge 服");
  expectError(s.InstallSVC({}, "ghost").error(), 404, "服务器「ghost」不存在");
  EXPECT_EQ(modrinth_.Requests().size(), 0u);
}

// Each bad record gives 502 before any download: a space in the name, a non-.jar file, another
// host, https to the fake's own port, or a SHA-1 that is not 40 hex digits. An empty list gives
// 404 naming the loader and game version.
TEST_F(SVCInstallTest, BadFileRecordsAre502WithoutDownload) {
  auto dir = addServer("neo");
  const std::string sha1(40, 'a');
  struct Case {
    std::string name, url, file, sha1;
  } cases[] = {
      {"space in name", modrinth_.URL("/data/a.jar"), "voice chat.jar", sha1},
      {"zip", modrinth_.URL("/data/a.zip"), "voicechat.zip", sha1},
      {"other host", "https://example.com/data/a.jar", "voicechat.jar", sha1},
      {"other scheme", "https://127.0.0.1:" + std::to_string(modrinth_.port()) + "/a.jar",
       "voicechat.jar", sha1},
      {"short sha1", modrinth_.URL("/data/a.jar"), "voicechat.jar", "abc"},
  };
  Service s(deps());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serveList(Json::array({versionJson("1.21.1-2.5.26", "release", "2024-01-01T00:00:00Z",
                                       "neoforge", c.url, c.file, c.sha1)}));
    expectError(s.InstallSVC({}, "neo").error(), 502,
                "Modrinth 给的 1.21.1-2.5.26 的文件信息不对（文件名、地址或 SHA-1）");
  }
  EXPECT_EQ(downloads(), 0u);
  serveList(Json::array());
  expectError(s.InstallSVC({}, "neo").error(), 404,
              "Modrinth 上没有 neoforge 1.21.1 版的 Simple Voice Chat：可以到 Modrinth 或 "
              "CurseForge 找相近的版本手动放进 mods");
}

// An object, a string, an array of numbers and null all fail as not being a version list.
TEST_F(SVCInstallTest, AVersionListOfTheWrongShapeIs502) {
  addServer("neo");
  Service s(deps());
  for (const Json& list :
       {Json::object({{"error", "not found"}}), Json("versions"), Json::array({1, 2}), Json()}) {
    SCOPED_TRACE(list.dump());
    serveList(list);
    expectError(s.InstallSVC({}, "neo").error(), 502,
                "在 Modrinth 上查 Simple Voice Chat 的版本失败：回复的不是版本列表");
  }
  EXPECT_EQ(downloads(), 0u);
}

// An existing file of the chosen name stops the install with 409 before the download, and the file
// is left unchanged.
TEST_F(SVCInstallTest, AFileOfTheSameNameIsFoundBeforeTheDownload) {
  auto dir = addServer("neo");
  fs::create_directories(dir / "mods");
  ASSERT_TRUE(util::WriteFile(dir / "mods" / "voicechat.jar", "mine"));
  serveList(Json::array({serveJar("voicechat.jar", "neoforge", "2.5")}));
  Service s(deps());
  expectError(s.InstallSVC({}, "neo").error(), 409, "mods 里已经有 voicechat.jar，这次的就不装了");
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(*util::ReadFile(dir / "mods" / "voicechat.jar"), "mine");
}

// The listing claims neoforge but the jar's own entries say fabric. That is only found after one
// download, and the jar is not left in mods.
TEST_F(SVCInstallTest, FabricJarOnNeoForgeLeavesNothing) {
  auto dir = addServer("neo");
  Json v = serveJar("voicechat-fabric.jar", "fabric", "2.5.1");
  v["loaders"] = {"neoforge"};  // Modrinth lists it wrongly
  serveList(Json::array({v}));
  Service s(deps());
  expectError(s.InstallSVC({}, "neo").error(), 502,
              "下载的 voicechat-fabric.jar 是给 fabric 的，这台服务器要 neoforge 版，没有安装");
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "mods"));
}

// The handler writes a same-named file while the jar is being served. The install must then keep
// that file, report 409 and remove its own .download temporary.
TEST_F(SVCInstallTest, ANameTakenDuringTheDownloadIsKept) {
  auto dir = addServer("neo");
  Json v = serveJar("voicechat.jar", "neoforge", "2.5");
  const std::string bytes = *util::ReadFile(tmp_.path() / "built-voicechat.jar");
  modrinth_.Handle("GET", "/data/voicechat.jar", [&](const testsupport::RecordedRequest&) {
    // Someone drops an unrelated file of the same name meanwhile.
    (void)util::WriteFileAtomic(dir / "mods" / "voicechat.jar", "mine");
    return testsupport::Reply{.body = bytes};
  });
  serveList(Json::array({v}));
  Service s(deps());
  expectError(s.InstallSVC({}, "neo").error(), 409,
              "下载期间 mods 里已经有 voicechat.jar，这次的就不装了");
  EXPECT_EQ(*util::ReadFile(dir / "mods" / "voicechat.jar"), "mine");
  EXPECT_FALSE(fs::exists(dir / "mods" / ".voicechat.jar.download"));
}

// The list request stalls for 30s, so the first install stays in progress. A second install, even
// for another server, gets 409. Cancelling through the stop token ends the first install with 502.
TEST_F(SVCInstallTest, OneInstallationAtATime) {
  addServer("a");
  addServer("b");
  modrinth_.Stall(kList, std::chrono::seconds(30), "[]");
  Service s(deps());
  std::stop_source stop;
  std::optional<Result<SVCResult>> first;
  std::thread t([&] { first = s.InstallSVC(stop.get_token(), "a"); });
  ASSERT_TRUE(testsupport::Eventually([&] { return modrinth_.Count("GET", kList) == 1; }));
  for (const char* inst : {"a", "b"}) {
    SCOPED_TRACE(inst);
    expectError(s.InstallSVC({}, inst).error(), 409, "正在安装 Simple Voice Chat，请稍候");
  }
  stop.request_stop();
  t.join();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->ok());
  EXPECT_EQ(first->error().code(), 502);
}

}  // namespace
}  // namespace th::musicshare::testing
