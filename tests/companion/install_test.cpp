/*
 * Exercises the companion install service on a fixture server named "neo": which loader and
 * Minecraft pairs are supported, how each mod's files in the mods folder are classed and kept, and
 * what PreviewInstall and Install plan, write, remove and report. Files come from a local fake CDN
 * (cdn_) and version listings from a fake API (api_), whose request counts and headers the tests
 * check. Later tests cover the fallback to a listed release, retries, the size and sha512 checks
 * in download, placeJar's refusals and two installs at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "install_fixture.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace th::companion::testing {
namespace {

// The name the NeoForge 1.21.1 companion jar is written under; plans, results and listings are
// compared against it.
constexpr char kJar[] = "tarnhold-companion-neoforge-1.21.1-0.2.1.jar";

// Flattens a view to "id:state" per mod, each file followed by + if kept or - if not, joined by "
// | " in the order of v.Mods. For example, an intact companion reads "tarnhold_companion:ok
// <kJar>+". This lets each Inspect case state its whole expectation as one string.
std::string States(const InstallView& v) {
  std::vector<std::string> out;
  for (const ModStatus& m : v.Mods) {
    std::string files;
    for (const ModFile& f : m.Files) files += " " + f.File + (f.Keep ? "+" : "-");
    out.push_back(m.ID + ":" + m.State + files);
  }
  return util::Join(out, " | ");
}

TEST_F(InstallTest, SupportedTargets) {
  struct Case {
    std::string core, mc;
    bool ok;
  } cases[] = {{"neoforge", "1.21.1", true}, {"forge", "1.20.1", true},
               {"forge", "1.21.1", false},   {"mohist", "1.20.1", false},
               {"fabric", "1.21.1", false},  {"paper", "1.21.1", false}};
  for (const Case& c : cases) {
    const Target t = supported(manifest_, c.core, c.mc);
    EXPECT_EQ(t.Jar != nullptr, c.ok) << c.core << " " << c.mc;
    if (!c.ok) {
      EXPECT_EQ(t.Reason,
                fmt::format("AI 伙伴现在只支持 NeoForge 1.21.1、Forge 1.20.1（这台是 {} {}）："
                            "伙伴模组用到了 Minecraft 的类，每个加载器、每个 MC 版本要各编一个 jar",
                            loaderName(c.core), c.mc));
    }
  }
}

// The cases set out the classing rules. An exact copy is ok and kept, while one changed byte makes
// it outdated and unkept. A disabled older companion is kept, but another older one is not. Of two
// dependency copies only the pinned one is kept. A version inside the range is inrange and kept,
// whereas 1.5.0 is outdated. A jar whose own id is "bundle" but that lists architectury in its
// last ModJar argument counts as architectury.
TEST_F(InstallTest, Inspect) {
  const std::string pe = "playerengine", ar = "architectury";
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string want;
  } cases[] = {
      {"empty", [] {}, "tarnhold_companion:missing | playerengine:missing | architectury:missing"},
      {"intact", [&] { PutAll(); },
       fmt::format("tarnhold_companion:ok {}+ | playerengine:ok {}+ | architectury:ok {}+", kJar,
                   Dep(pe).file, Dep(ar).file)},
      {"one byte changed", [&] { Put(kJar, CompanionBytes() + "x"); },
       fmt::format("tarnhold_companion:outdated {}- | playerengine:missing | architectury:missing",
                   kJar)},
      {"disabled old kept, older deleted",
       [&] {
         Put("tarnhold-companion-neoforge-1.21.1-0.1.0.jar.disabled",
             ModJar("neoforge", "tarnhold_companion", "0.1.0"));
         Put("tarnhold-companion-neoforge-1.21.1-0.2.0.jar",
             ModJar("neoforge", "tarnhold_companion", "0.2.0"));
       },
       "tarnhold_companion:outdated tarnhold-companion-neoforge-1.21.1-0.1.0.jar.disabled+ "
       "tarnhold-companion-neoforge-1.21.1-0.2.0.jar- | playerengine:missing | "
       "architectury:missing"},
      {"two dependency copies",
       [&] {
         Put("architectury-13.0.9.jar", ModJar("neoforge", ar, "13.0.9"));
         Put(Dep(ar).file, Dep(ar).bytes);
       },
       fmt::format("tarnhold_companion:missing | playerengine:missing | architectury:ok "
                   "{}+ architectury-13.0.9.jar-",
                   Dep(ar).file)},
      {"in range only", [&] { Put("pe.jar", ModJar("neoforge", pe, "1.21.1-1.4.7")); },
       "tarnhold_companion:missing | playerengine:inrange pe.jar+ | architectury:missing"},
      {"out of range", [&] { Put("pe.jar", ModJar("neoforge", pe, "1.21.1-1.5.0")); },
       "tarnhold_companion:missing | playerengine:outdated pe.jar- | architectury:missing"},
      {"id in Also", [&] { Put("bundle.jar", ModJar("neoforge", "bundle", "13.0.12", {ar})); },
       "tarnhold_companion:missing | playerengine:missing | architectury:inrange bundle.jar+"},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so files left by the previous setup would change the states.
    std::filesystem::remove_all(Mods());
    c.setup();
    auto info = insts_->Info("neo");
    EXPECT_EQ(States(svc_->installView(*info)), c.want) << c.what;
  }
}

// With no mods present the view is supported, not ready and needed. Download sums only the two
// dependencies, because the companion is written rather than downloaded. Once SetFacts reports
// loader 21.0.5, below [21.1,), LoaderWarn is filled in.
TEST_F(InstallTest, ViewOfAFreshServer) {
  auto info = insts_->Info("neo");
  InstallView v = svc_->installView(*info);
  EXPECT_TRUE(v.Supported);
  EXPECT_FALSE(v.Ready);
  EXPECT_TRUE(v.Needed);
  EXPECT_EQ(v.Download, static_cast<int64_t>(Dep("playerengine").bytes.size() +
                                             Dep("architectury").bytes.size()));
  EXPECT_EQ(v.Java, 21);
  EXPECT_EQ(v.Mods[1].Page, "https://modrinth.example/mod/playerengine/version/9cN9nlTk");
  insts_->SetFacts("neo", "neoforge", "1.21.1", "21.0.5");
  v = svc_->installView(*insts_->Info("neo"));
  EXPECT_EQ(v.LoaderWarn,
            "伙伴模组要 NeoForge [21.1,)，这台是 "
            "21.0.5：加载器会拒绝启动，先换加载器的版本（实测过的是 21.1.265）");
}

// An older companion 0.1.0 is present, so the plan writes kJar, downloads both dependencies and
// removes the old file. Install does the same, with Restart false on this stopped server. A single
// console line names all three files, and the first CDN request carries the expected User-Agent.
TEST_F(InstallTest, InstallsThePins) {
  Put("tarnhold-companion-neoforge-1.21.1-0.1.0.jar",
      ModJar("neoforge", "tarnhold_companion", "0.1.0"));
  auto plan = svc_->PreviewInstall("neo");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Write, std::vector<std::string>{kJar});
  EXPECT_EQ(plan->Download,
            (std::vector<std::string>{Dep("playerengine").file, Dep("architectury").file}));
  EXPECT_EQ(plan->Remove, std::vector<std::string>{"tarnhold-companion-neoforge-1.21.1-0.1.0.jar"});
  EXPECT_FALSE(plan->Noop);

  auto r = svc_->Install({}, "neo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Installed,
            (std::vector<std::string>{kJar, Dep("playerengine").file, Dep("architectury").file}));
  EXPECT_EQ(r->Removed, std::vector<std::string>{"tarnhold-companion-neoforge-1.21.1-0.1.0.jar"});
  EXPECT_FALSE(r->Restart);
  EXPECT_TRUE(r->Install.Ready);
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{Dep("architectury").file, Dep("playerengine").file, kJar}));
  EXPECT_EQ(insts_->Lines("neo").back(),
            fmt::format("[Tarnhold] 伙伴：已安装 {}、{}、{}", kJar, Dep("playerengine").file,
                        Dep("architectury").file));
  EXPECT_EQ(cdn_.Requests().front().Header("User-Agent"),
            "Tarnhold/1.0 (Minecraft server setup tool; Linux)");

  // Now nothing is left to do: the install returns at once without a console line.
  const size_t lines = insts_->Lines("neo").size();
  auto again = svc_->Install({}, "neo");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Installed.empty());
  // The preview agrees with Install: after a full install it reports Noop.
  EXPECT_TRUE(svc_->PreviewInstall("neo")->Noop);
  EXPECT_EQ(insts_->Lines("neo").size(), lines);
}

// A correctly named companion with changed bytes is in both Write and Remove. Install overwrites
// it in place, so Removed stays empty and the file ends with exactly the bundled bytes.
TEST_F(InstallTest, ChangedCompanionIsWrittenNotDeleted) {
  Put(kJar, CompanionBytes() + "x");
  Put(Dep("playerengine").file, Dep("playerengine").bytes);
  Put(Dep("architectury").file, Dep("architectury").bytes);
  auto plan = svc_->PreviewInstall("neo");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Write, std::vector<std::string>{kJar});
  EXPECT_EQ(plan->Remove, std::vector<std::string>{kJar});
  auto r = svc_->Install({}, "neo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Removed.empty());
  EXPECT_EQ(*util::ReadFile(Mods() / kJar), CompanionBytes());
}

// On a running server, adding files to an empty folder still succeeds, with Restart set and a
// restart notice on the console. Once an existing older companion must be replaced, both preview
// and install fail with 409.
TEST_F(InstallTest, RunningServer) {
  insts_->Set("neo", "running");
  auto r = svc_->Install({}, "neo");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Restart);
  EXPECT_TRUE(insts_->Lines("neo").back().ends_with("，重启服务器后生效"));

  Put("tarnhold-companion-neoforge-1.21.1-0.1.0.jar",
      ModJar("neoforge", "tarnhold_companion", "0.1.0"));
  // Uses a default Error instead of calling error() on a successful preview, so the checks below
  // still run.
  for (auto res : {svc_->PreviewInstall("neo").ok() ? Error() : svc_->PreviewInstall("neo").error(),
                   svc_->Install({}, "neo").error()}) {
    EXPECT_EQ(res.code(), 409);
    EXPECT_EQ(res.message(),
              "服务器运行中不能替换已经装着的模组（文件被服务器占用）：先停服再安装");
  }
}

// An unknown server name gives 404. A known server on an unsupported loader gives 400 with the
// reason text from supported().
TEST_F(InstallTest, UnknownAndUnsupported) {
  auto r = svc_->Install({}, "nope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 404);
  EXPECT_EQ(r.error().message(), "服务器「nope」不存在");
  AddServer("pap", "paper", "1.21.1");
  r = svc_->Install({}, "pap");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 400);
  EXPECT_TRUE(r.error().message().starts_with("AI 伙伴现在只支持")) << r.error().message();
}

// The tested playerengine file answers 410, which sends the service to the Modrinth listing. There
// 1.4.9 is a beta, 1.5.0 lies outside the range and 1.4.8 has an unparsable date, so 1.4.2 wins
// over 1.4.1 as the newest usable release. The note then appears both in Fallback and on the
// console.
TEST_F(InstallTest, GoneFallsBackToTheNewestMatchingRelease) {
  const StandInDep& pe = Dep("playerengine");
  cdn_.Status(DepPath("playerengine"), 410);
  const std::string newer = ModJar("neoforge", "playerengine", "1.21.1-1.4.2");
  cdn_.Serve("/data/nUOXthgN/versions/NEW/playerengine-1.4.2.jar", newer);
  // One file entry with a sha512 of the given bytes and an empty sha1; every version below lists
  // the same good file.
  auto file = [&](const std::string& url, const std::string& name, const std::string& bytes) {
    return Json{
        {"url", url},
        {"filename", name},
        {"primary", true},
        {"size", bytes.size()},
        {"hashes", {{"sha512", util::HashHex(util::Digest::kSHA512, bytes)}, {"sha1", ""}}}};
  };
  auto version = [&](const std::string& number, const std::string& type, const std::string& date,
                     Json files) {
    return Json{{"id", "v" + number},          {"project_id", "nUOXthgN"},
                {"version_number", number},    {"version_type", type},
                {"date_published", date},      {"loaders", {"neoforge"}},
                {"game_versions", {"1.21.1"}}, {"files", files}};
  };
  const Json good = file(cdn_.URL("/data/nUOXthgN/versions/NEW/playerengine-1.4.2.jar"),
                         "playerengine-1.4.2.jar", newer);
  Json list = Json::array({
      version("1.21.1-1.4.1-NeoForge", "release", "2025-01-01T00:00:00Z", Json::array({good})),
      version("1.21.1-1.4.2-NeoForge", "release", "2025-03-01T00:00:00Z", Json::array({good})),
      version("1.21.1-1.4.9-NeoForge", "beta", "2025-05-01T00:00:00Z", Json::array({good})),
      version("1.21.1-1.5.0-NeoForge", "release", "2025-06-01T00:00:00Z", Json::array({good})),
      version("1.21.1-1.4.8-NeoForge", "release", "not a date", Json::array({good})),
  });
  api_.Serve("/v2/project/nUOXthgN/version", list.dump());
  auto r = svc_->Install({}, "neo");
  ASSERT_TRUE(r) << r.error().message();
  const std::string note = fmt::format(
      "PlayerEngine 实测过的版本 1.21.1-1.4.0-NeoForge 下载不到，换成了 Modrinth 上的 "
      "1.21.1-1.4.2-NeoForge（版本在 [1.21.1-1.4.0,1.21.1-1.5) 之内，但没有实测过）");
  EXPECT_EQ(r->Fallback, std::vector<std::string>{note});
  EXPECT_TRUE(contains(r->Installed, "playerengine-1.4.2.jar"));
  EXPECT_TRUE(contains(insts_->Lines("neo"), "[Tarnhold] 伙伴：" + note));
  const auto reqs = api_.Requests();
  // Exactly one listing request, filtered by loader and game version; each filter is a
  // percent-encoded JSON array.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].target,
      "/v2/project/nUOXthgN/version?loaders=%5B%22neoforge%22%5D&game_versions=%5B%221.21.1%22%5D");
  (void)pe;
}

TEST_F(InstallTest, FallbackFileRefused) {
  cdn_.Status(DepPath("playerengine"), 404);
  const std::string bytes = ModJar("neoforge", "playerengine", "1.21.1-1.4.2");
  const std::string sha = util::HashHex(util::Digest::kSHA512, bytes);
  struct Case {
    std::string url, filename;
  } cases[] = {
      {"https://localhost:" + std::to_string(cdn_.port()) + "/x/pe.jar", "pe.jar"},
      {cdn_.URL("/x/pe.jar"), "p e.jar"},
  };
  for (const Case& c : cases) {
    Json list = Json::array({Json{{"id", "v"},
                                  {"version_number", "1.21.1-1.4.2-NeoForge"},
                                  {"version_type", "release"},
                                  {"date_published", "2025-01-01T00:00:00Z"},
                                  {"loaders", {"neoforge"}},
                                  {"game_versions", {"1.21.1"}},
                                  {"files",
                                   {{{"url", c.url},
                                     {"filename", c.filename},
                                     {"size", bytes.size()},
                                     {"hashes", {{"sha512", sha}}}}}}}});
    api_.Serve("/v2/project/nUOXthgN/version", list.dump());
    auto r = svc_->Install({}, "neo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), 502);
    EXPECT_EQ(r.error().message(),
              "PlayerEngine 实测过的版本 1.21.1-1.4.0-NeoForge 下载不到，在 Modrinth "
              "上也没找到能用的版本："
              "Modrinth 给的 1.21.1-1.4.2-NeoForge 的文件信息不对（地址、文件名、大小或 sha512）");
  }
}

// A 500 is requested three times in all and then reported as 502 with the HTTP status.
TEST_F(InstallTest, ServerErrorsAreRetriedThenReported) {
  cdn_.Status(DepPath("playerengine"), 500);
  auto r = svc_->Install({}, "neo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), 502);
  EXPECT_EQ(r.error().message(), "下载 PlayerEngine 1.21.1-1.4.0-NeoForge 失败：HTTP 500");
  EXPECT_EQ(cdn_.Count("GET", DepPath("playerengine")), 3u);
  EXPECT_EQ(api_.Count(""), 0u);  // no fallback for a server error
  // The companion placed before the failure stays; nothing is rolled back.
  EXPECT_EQ(Listing(), std::vector<std::string>{kJar});
}

// Calls download directly. One extra byte fails as too large, and one byte short fails with both
// sizes. An uppercase digest still matches, so the hex comparison ignores case. A digest that does
// not match is refused, and an expected size of 0 is itself an error.
TEST_F(InstallTest, SizeAndDigest) {
  const StandInDep& pe = Dep("playerengine");
  const int64_t size = static_cast<int64_t>(pe.bytes.size());
  cdn_.Serve(DepPath("playerengine"), pe.bytes + "x");
  auto long_ = svc_->download({}, cdn_.URL(DepPath("playerengine")), size,
                              util::HashHex(util::Digest::kSHA512, pe.bytes));
  ASSERT_FALSE(long_);
  EXPECT_EQ(long_.error().message(), fmt::format("文件太大（超过 {} 字节）", size));

  cdn_.Serve(DepPath("playerengine"), pe.bytes.substr(1));
  auto short_ = svc_->download({}, cdn_.URL(DepPath("playerengine")), size,
                               util::HashHex(util::Digest::kSHA512, pe.bytes));
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().message(),
            fmt::format("下载的文件大小是 {} 字节，应为 {}（可能没下完，或者被网络改过）", size - 1,
                        size));

  cdn_.Serve(DepPath("playerengine"), pe.bytes);
  auto upper = svc_->download({}, cdn_.URL(DepPath("playerengine")), size,
                              util::ToUpperASCII(util::HashHex(util::Digest::kSHA512, pe.bytes)));
  ASSERT_TRUE(upper) << upper.error().message();
  auto wrong = svc_->download({}, cdn_.URL(DepPath("playerengine")), size, std::string(128, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "下载的文件校验对不上（可能被网络改过），没有安装。");
  auto zero = svc_->download({}, cdn_.URL(DepPath("playerengine")), 0, "");
  EXPECT_EQ(zero.error().message(), "文件大小不对：0");
}

// The check built by checkModsToml refuses a jar with another mod ID, and a version the predicate
// rejects; its last argument supplies the words for the message. Either way the mods folder stays
// empty, so no partial file remains. A name containing a path is refused outright.
TEST_F(InstallTest, WrongModIDLeavesNoPart) {
  const std::string other = ModJar("neoforge", "somethingelse", "1.21.1-1.4.0");
  const jar::Dependency& dep = manifest_.Jars[0].Dependencies[0];
  std::filesystem::create_directories(Mods());
  Status s = placeJar(Mods().string(), dep.Modrinth.Tested.File, other,
                      checkModsToml(
                          dep, [](const std::string&) { return true; }, "x"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "下载的 PlayerEngine 不对：jar 里的模组 ID 是 \"somethingelse\"");
  EXPECT_TRUE(Listing().empty());
  s = placeJar(Mods().string(), dep.Modrinth.Tested.File, Dep("playerengine").bytes,
               checkModsToml(
                   dep, [](const std::string& v) { return v == "9"; }, "实测过的 9"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "下载的 PlayerEngine 版本是 1.21.1-1.4.0，不是实测过的 9，没有装");
  EXPECT_TRUE(Listing().empty());
  EXPECT_EQ(placeJar(Mods().string(), "../x.jar", "b").error().message(),
            "文件名不对：\"../x.jar\"");
}

// Both jthreads join at the end of the block. Three files and only two CDN GETs show that the two
// dependencies were downloaded once across both calls.
TEST_F(InstallTest, TwoInstallsAtOnce) {
  std::vector<Result<InstallResult>> results(2, Error("没跑"));
  {
    std::jthread a([&] { results[0] = svc_->Install({}, "neo"); });
    std::jthread b([&] { results[1] = svc_->Install({}, "neo"); });
  }
  ASSERT_TRUE(results[0]) << results[0].error().message();
  ASSERT_TRUE(results[1]) << results[1].error().message();
  // One did the work; the other found nothing left to do.
  EXPECT_EQ(results[0]->Installed.size() + results[1]->Installed.size(), 3u);
  EXPECT_EQ(Listing().size(), 3u);
  EXPECT_EQ(cdn_.Count("GET"), 2u);
}

}  // namespace
}  // namespace th::companion::testing
