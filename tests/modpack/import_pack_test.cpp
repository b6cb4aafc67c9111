#include "modpack/import_pack.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dl/guarded.h"
#include "inst/create.h"
#include "modpack/import_fixture.h"
#include "support/fake_http.h"
#include "support/free_port.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::modpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using testsupport::FakeHttp;

std::string Sha1(std::string_view data) { return util::HashHex(util::Digest::kSHA1, data); }

class ImportPackTest : public ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    endpoints_.pack_hosts = {"127.0.0.1"};
    // The test admits its own loopback fake; production clients never do.
    dl::GuardPolicy policy{.is_public = [](std::string_view) { return true; },
                           .proxy_for = [](const std::string&) { return std::string(); },
                           .ca_file = files_.ca_file()};
    importer_ = std::make_unique<Importer>(
        *m_, ImportOptions{.endpoints = &endpoints_,
                           .trust = [](std::string_view) { return false; },
                           .new_client = [policy] { return dl::GuardedClient(nullptr, policy); },
                           .fetch_idle = 5s,
                           .fetch_pause = 10ms,
                           .on_trust = [this](const std::string& h) { trusted_.push_back(h); },
                           .lookup = [](std::stop_token,
                                        const std::string&) -> Result<std::vector<std::string>> {
                             return std::vector<std::string>{"93.184.216.34"};
                           }});
  }
  void TearDown() override { importer_.reset(); }

  Pack Upload(const std::vector<ZipItem>& items) {
    return ImportFixture::Upload(items, importer_->policy(), "pack.mrpack");
  }

  std::string Index(const std::string& files) {
    return R"({"formatVersion":1,"name":"测试包","dependencies":{"minecraft":"1.20.4"},"files":)" +
           files + "}";
  }
  std::string FileJSON(const std::string& path, const std::string& url, const std::string& sha1,
                       int64_t size) {
    return fmt::format(
        R"({{"path":"{}","hashes":{{"sha1":"{}"}},"downloads":["{}"],"fileSize":{}}})", path, sha1,
        url, size);
  }

  tasks::Snapshot Run(const Pack& pack, inst::CreateReq req) {
    return Wait(importer_->ImportModpackAsync(pack, "", req));
  }

  FakeHttp files_{FakeHttp::kTLS};
  app::Endpoints endpoints_;
  std::vector<std::string> trusted_;
  std::unique_ptr<Importer> importer_;
};

TEST_F(ImportPackTest, DownloadsOverridesAndPendingFiles) {
  files_.Serve("/a.jar", "mod a");
  files_.Serve("/bad.jar", "not what the pack says");
  files_.Serve("/kept.jar", "also wrong");
  files_.Serve("/host.jar", "hosted");
  const std::string other_host = "https://localhost:" + std::to_string(files_.port()) + "/host.jar";
  const std::string list = "[" + FileJSON("mods/a.jar", files_.URL("/a.jar"), Sha1("mod a"), 5) +
                           "," +
                           FileJSON("mods/bad.jar", files_.URL("/bad.jar"), Sha1("expected"), 8) +
                           "," + FileJSON("mods/kept.jar", files_.URL("/kept.jar"), Sha1("x"), 1) +
                           "," + FileJSON("mods/host.jar", other_host, Sha1("hosted"), 6) + "," +
                           FileJSON("run.bat", files_.URL("/a.jar"), Sha1("mod a"), 5) + "]";
  Pack pack = Upload({{"modrinth.index.json", Index(list)},
                      {"overrides/config/ovr.txt", "override"},
                      {"overrides/mods/kept.jar", "custom build"},
                      {"server-overrides/config/ovr.txt", "server side"}});
  ASSERT_EQ(pack.Pending.size(), 1u);
  auto snap = Run(pack, {.Name = "整合包服", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_EQ(snap.title, "导入整合包 测试包（vanilla 1.20.4）");
  ASSERT_EQ(snap.steps.size(), 8u);

  auto in = m_->Get("整合包服");
  ASSERT_TRUE(in);
  const fs::path dir = (*in)->Dir;
  EXPECT_EQ(*util::ReadFile(dir / "mods/a.jar"), "mod a");
  EXPECT_FALSE(fs::exists(dir / "mods/bad.jar"));
  EXPECT_FALSE(fs::exists(dir / "mods/bad.jar.part"));
  EXPECT_EQ(*util::ReadFile(dir / "mods/kept.jar"), "custom build");
  EXPECT_EQ(*util::ReadFile(dir / "config/ovr.txt"), "server side");
  EXPECT_EQ(files_.Count("", "/a.jar"), 1u) << "run.bat is never downloaded";

  ASSERT_EQ(snap.pending.size(), 2u);
  EXPECT_EQ(snap.pending[0].id, "p1");
  EXPECT_EQ(snap.pending[0].path, "mods/host.jar");
  EXPECT_EQ(snap.pending[0].reason, "host");
  EXPECT_EQ(snap.pending[0].host, "localhost");
  EXPECT_EQ(snap.pending[0].options, (std::vector<std::string>{"local", "skip", "trust"}));
  EXPECT_EQ(snap.pending[1].path, "mods/bad.jar");
  EXPECT_EQ(snap.pending[1].reason, "hash");
  auto report = util::ReadFile(dir / "导入待决清单.txt");
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("mods/host.jar（"), std::string::npos);
  EXPECT_NE(report->find("\r\n  " + other_host + "\r\n"), std::string::npos);
  auto ref = importer_->pendingOf(snap.id);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->name, "整合包服");

  std::vector<std::string> kinds;
  for (const auto& w : snap.warnings) kinds.push_back(w.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"import-kept", "import-pending"}));
  EXPECT_EQ(snap.warnings[0].items[0].name, "mods/kept.jar（来自整合包覆盖文件夹，未校验）");
  EXPECT_FALSE(fs::exists(upload_));

  // Decisions: refusals leave the items.
  using Actions = std::vector<PendingAction>;
  auto r = importer_->ResolveImportPending(
      {}, snap.id,
      Actions{{.id = "p1", .act = "trust", .url = other_host},
              {.id = "p1", .act = "trust", .url = "https://elsewhere.example/x", .ack = true},
              {.id = "p2", .act = "trust", .url = other_host, .ack = true},
              {.id = "p2", .act = "zap"},
              {.id = "p9", .act = "skip"},
              {.id = "p2", .act = "local", .path = (dir / "missing").string()}});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> notes;
  for (const ResolveOutcome& o : r->first) {
    EXPECT_FALSE(o.ok);
    notes.push_back(o.note);
  }
  EXPECT_EQ(notes[0], "站点 localhost 没有确认过：读一遍风险说明并确认后才下载");
  EXPECT_EQ(notes[1], "地址要选这一项列出的候选地址");
  EXPECT_EQ(notes[2], "这一项没有可确认下载的自定义站点");
  EXPECT_EQ(notes[3], "不认识的处理方式（可用：skip、local、trust）");
  EXPECT_EQ(notes[4], "没有这一项（可能刚处理过）");
  EXPECT_TRUE(notes[5].starts_with("文件或文件夹不存在"));
  EXPECT_EQ(r->second.size(), 2u);
  EXPECT_TRUE(trusted_.empty());

  // Trust with the acknowledgement downloads and trusts; a local folder supplies the other.
  const fs::path old = fs::path(root_.path()) / "old";
  fs::create_directories(old / "mods");
  ASSERT_TRUE(util::WriteFile(old / "mods" / "bad.jar", "my own copy"));
  r = importer_->ResolveImportPending(
      {}, snap.id,
      Actions{{.id = "p1", .act = "trust", .url = other_host, .ack = true},
              {.id = "p2", .act = "local", .path = old.string()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->first[0].ok) << r->first[0].note;
  EXPECT_TRUE(r->first[1].ok) << r->first[1].note;
  EXPECT_TRUE(r->second.empty());
  EXPECT_EQ(trusted_, std::vector<std::string>{"localhost"});
  EXPECT_EQ(*util::ReadFile(dir / "mods/host.jar"), "hosted");
  EXPECT_EQ(*util::ReadFile(dir / "mods/bad.jar"), "my own copy");
  EXPECT_FALSE(fs::exists(dir / "导入待决清单.txt"));
  EXPECT_FALSE(importer_->pendingOf(snap.id));
  EXPECT_TRUE(Logged(m_->Tasks().Get(snap.id)->Snapshot(), "待决清单已全部处理完"));
  auto again = importer_->ResolveImportPending({}, snap.id, Actions{{.id = "p1", .act = "skip"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "这个任务没有待决的文件");
  EXPECT_EQ(importer_->ResolveImportPending({}, "t999", Actions{{.id = "p1", .act = "skip"}})
                .error()
                .message(),
            "没有这个任务: t999");
  EXPECT_EQ(importer_->ResolveImportPending({}, snap.id, {}).error().message(), "没有要处理的项");
}

TEST_F(ImportPackTest, OneFailedDownloadFailsTheImport) {
  files_.Serve("/a.jar", "mod a");
  files_.Status("/gone.jar", 404);
  std::string list = "[" + FileJSON("mods/gone.jar", files_.URL("/gone.jar"), Sha1("g"), 1);
  for (int i = 0; i < 5; ++i) {
    list += "," +
            FileJSON("mods/a" + std::to_string(i) + ".jar", files_.URL("/a.jar"), Sha1("mod a"), 5);
  }
  list += "]";
  Pack pack = Upload({{"modrinth.index.json", Index(list)}});
  auto snap = Run(pack, {.Name = "失败的包", .Port = testsupport::FreePort(), .EULA = true});
  EXPECT_TRUE(snap.error.starts_with("下载 mods/gone.jar 失败: ")) << snap.error;
  EXPECT_FALSE(m_->Get("失败的包"));
  EXPECT_FALSE(fs::exists(upload_));
  EXPECT_FALSE(importer_->pendingOf(snap.id));
}

TEST_F(ImportPackTest, TheServerNeitherStartsNorGoesWhileFilesArrive) {
  files_.Stall("/slow.jar", 2s);
  Pack pack = Upload(
      {{"modrinth.index.json",
        Index("[" + FileJSON("mods/slow.jar", files_.URL("/slow.jar"), Sha1("x"), 1) + "]")}});
  auto id = importer_->ImportModpackAsync(
      pack, "", {.Name = "慢包", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_TRUE(id) << id.error().message();
  auto task = m_->Tasks().Get(*id);
  ASSERT_TRUE(testsupport::Eventually([&] { return files_.Count("", "/slow.jar") > 0; }, 60s));
  Status start = m_->Start("慢包");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "这台服务器还在导入整合包，等导入完成后再启动");
  Status del = m_->Delete("慢包", true);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "这台服务器正忙，请稍后再试");
  // Once the file has come (the fake sends it after the pause), the mark is gone.
  auto snap = Wait(id);
  EXPECT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  ASSERT_TRUE(m_->Get("慢包"));
  EXPECT_EQ(m_->busyRefusal("慢包"), "");
}

TEST(ImportHelpers, NamesPlacementsAndSummaries) {
  EXPECT_EQ(shortNames({"a", "b"}, 8), "a、b");
  EXPECT_EQ(shortNames({"a", "b", "c"}, 2), "a、b、…等 3 个");
  auto [kept, dropped] = dedupeDownloads(
      {{.Path = "mods/A.jar"}, {.Path = "mods//a.jar"}, {.Path = "./mods/a.jar"}, {.Path = "b"}});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"mods//a.jar", "./mods/a.jar"}));
  std::vector<CFRef> refs(3);
  refs[0].Why = "gone", refs[1].Why = "gone", refs[2].Why = "nodist";
  EXPECT_EQ(cfWhySummary(refs), "作者不允许第三方下载的 1 个，CurseForge 上找不到的 2 个");
  refs = {CFRef{.Why = "nokey"}};
  EXPECT_EQ(cfWhySummary(refs), "没有填 API Key");
  EXPECT_EQ(cfPlacement({{.Path = "mods/a.jar"}}), "");
  std::string placed = cfPlacement({{.Path = "resourcepacks/a.zip"},
                                    {.Path = "resourcepacks/b.zip"},
                                    {.Path = "datapacks/c.zip"}});
  EXPECT_TRUE(
      placed.starts_with("清单里不全是模组，按 CurseForge 上的类别分开放了：资源包 2 个进 "
                         "resourcepacks，数据包 1 个进 datapacks"));
  EXPECT_TRUE(placed.ends_with("带数据包的整合包一般自己带着加载它们的模组"));
  CFPending p =
      cfPendingOf({.ProjectID = 7, .FileID = 9, .Name = "JEI", .Dir = "mods", .Why = "nodist"},
                  "curseforge.com");
  EXPECT_EQ(p.file.Path, "mods/（CurseForge 项目 7，文件 9）");
  EXPECT_EQ(p.label, "mods/（CurseForge 项目 7，文件 9）（JEI）");
  EXPECT_EQ(p.link, "https://www.curseforge.com/minecraft/mc-mods/projects/7");
  EXPECT_TRUE(p.file.Note.starts_with("「JEI」：作者不允许第三方工具下载这个文件"));
  EXPECT_EQ(cfPendingOf({.FileName = "jei.jar", .Dir = "weird", .Why = "gone"}, "x").file.Path,
            "mods/jei.jar");
}

}  // namespace
}  // namespace th::modpack
