/*
 * Drives the modpack Importer end to end on ImportFixture. An uploaded .mrpack is parsed,
 * ImportModpackAsync creates a server and runs an import task, and the test waits for that task's
 * last snapshot. Files come from a TLS FakeHttp whose loopback address is a pack host. Other
 * hosts, hash mismatches and unkeyed CurseForge references become pending items, settled later
 * through ResolveImportPending. Further tests cover override and local-source files kept
 * unchecked, thread-start failures, override names that differ only in case, Java requirement
 * warnings and the final log4j re-check. The last test exercises the naming, dedupe and CurseForge
 * placement helpers directly.
 */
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
#include "util/thread_start.h"

namespace th::modpack {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using testsupport::FakeHttp;

// Hex SHA-1 of the content, so index entries can match or deliberately mismatch the bodies the
// fake serves.
std::string Sha1(std::string_view data) { return util::HashHex(util::Digest::kSHA1, data); }

// The task's warning of that kind, or nullptr.
const tasks::Warning* WarningOf(const tasks::Snapshot& snap, std::string_view kind) {
  // Returns the first warning of that kind; the pointer is only valid while snap lives.
  for (const auto& w : snap.warnings) {
    if (w.kind == kind) return &w;
  }
  return nullptr;
}

class ImportPackTest : public ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    // Only the loopback address is a pack host. The same fake reached as "localhost" counts as
    // another host, which is why such a URL ends up pending with reason "host".
    endpoints_.pack_hosts = {"127.0.0.1"};
    // The test admits its own loopback fake; production clients never do.
    dl::GuardPolicy policy{.is_public = [](std::string_view) { return true; },
                           .proxy_for = [](const std::string&) { return std::string(); },
                           .ca_file = files_.ca_file()};
    // trust answers false, so no host is trusted up front. on_trust records the hosts trusted
    // while resolving into trusted_. lookup gives the same fixed answer for every name. The guard
    // policy calls every address public and hands the client the fake's CA file so its TLS
    // certificate is accepted.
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
  // Drops the importer while the manager, the fake server and the endpoints it refers to still
  // exist.
  void TearDown() override { importer_.reset(); }

  // Names the upload pack.mrpack and parses it with the importer's own policy. The fixture keeps
  // the path in upload_ so tests can check that the import removes it.
  Pack Upload(const std::vector<ZipItem>& items) {
    return ImportFixture::Upload(items, importer_->policy(), "pack.mrpack");
  }

  std::string Index(const std::string& files) {
    return R"({"formatVersion":1,"name":"测试包","dependencies":{"minecraft":"1.20.4"},"files":)" +
           files + "}";
  }
  // The doubled braces are fmt escapes for literal JSON braces. The index gets one download URL
  // and a sha1 hash per file.
  std::string FileJSON(const std::string& path, const std::string& url, const std::string& sha1,
                       int64_t size) {
    return fmt::format(
        R"({{"path":"{}","hashes":{{"sha1":"{}"}},"downloads":["{}"],"fileSize":{}}})", path, sha1,
        url, size);
  }

  // The empty second argument is passed as is; Wait blocks until the task ends.
  tasks::Snapshot Run(const Pack& pack, inst::CreateReq req) {
    return Wait(importer_->ImportModpackAsync(pack, "", req));
  }

  FakeHttp files_{FakeHttp::kTLS};
  app::Endpoints endpoints_;
  std::vector<std::string> trusted_;
  std::unique_ptr<Importer> importer_;
};

// Five index entries: a.jar matches and downloads, and bad.jar's hash disagrees with what is
// served. kept.jar is also supplied by the overrides, host.jar lives on a non-pack host, and
// run.bat points at the same file as a.jar.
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
  // Parsing alone already leaves one item pending.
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
  // The server-overrides copy wins over the one in overrides.
  EXPECT_EQ(*util::ReadFile(dir / "config/ovr.txt"), "server side");
  // a.jar is fetched only once, so the run.bat entry is neither downloaded nor listed as pending.
  EXPECT_EQ(files_.Count("", "/a.jar"), 1u) << "run.bat is never downloaded";

  ASSERT_EQ(snap.pending.size(), 2u);
  EXPECT_EQ(snap.pending[0].id, "p1");
  EXPECT_EQ(snap.pending[0].path, "mods/host.jar");
  EXPECT_EQ(snap.pending[0].reason, "host");
  EXPECT_EQ(snap.pending[0].host, "localhost");
  // A host item offers local, skip and trust. The hash item below has no site to trust, as the
  // refusals later show.
  EXPECT_EQ(snap.pending[0].options, (std::vector<std::string>{"local", "skip", "trust"}));
  EXPECT_EQ(snap.pending[1].path, "mods/bad.jar");
  EXPECT_EQ(snap.pending[1].reason, "hash");
  // The pending report in the server folder puts each candidate URL on an indented line with CR LF
  // endings.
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
  // The uploaded archive is deleted once the import is done.
  EXPECT_FALSE(fs::exists(upload_));

  // Decisions: refusals leave the items.
  using Actions = std::vector<PendingAction>;
  // Each action is refused in turn, with outcomes in action order. The first trust lacks the
  // acknowledgement and the second names a URL that is not the item's candidate. p2 (a hash item)
  // has nothing to trust, "zap" is unknown, p9 does not exist, and the local path is missing. Both
  // items stay, and nothing is trusted.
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
  // The local folder mirrors the server layout: the item's path mods/bad.jar is looked up inside
  // it.
  fs::create_directories(old / "mods");
  ASSERT_TRUE(util::WriteFile(old / "mods" / "bad.jar", "my own copy"));
  // With the acknowledgement, trust downloads host.jar and reports "localhost" through on_trust.
  // Once both items are settled, the report file and the pending reference are gone and the task
  // log notes that everything was handled.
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
  // Later calls are refused for a task with nothing pending, for an unknown task id and for an
  // empty action list.
  auto again = importer_->ResolveImportPending({}, snap.id, Actions{{.id = "p1", .act = "skip"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "这个任务没有待决的文件");
  EXPECT_EQ(importer_->ResolveImportPending({}, "t999", Actions{{.id = "p1", .act = "skip"}})
                .error()
                .message(),
            "没有这个任务: t999");
  EXPECT_EQ(importer_->ResolveImportPending({}, snap.id, {}).error().message(), "没有要处理的项");
}

// A 404 on one of six files fails the whole import with an error naming that file. No instance,
// upload or pending reference is left behind.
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

// At the system's task limit the pack's files are fetched on the threads to be had, down
// to the task's own: no download slot is lost and the import ends, with every file.
TEST_F(ImportPackTest, AtTheThreadLimitTheFilesComeOnTheThreadsToBeHad) {
  std::string list = "[";
  for (int i = 0; i < 10; ++i) {
    const std::string body = "mod " + std::to_string(i);
    files_.Serve("/m" + std::to_string(i) + ".jar", body);
    if (i > 0) list += ",";
    list += FileJSON("mods/m" + std::to_string(i) + ".jar",
                     files_.URL("/m" + std::to_string(i) + ".jar"), Sha1(body),
                     static_cast<int64_t>(body.size()));
  }
  list += "]";
  // Without a thread for the task nothing starts, and the name is free again at once.
  {
    Pack pack = Upload({{"modrinth.index.json", Index(list)}});
    // ThreadStartFailure(0) lets no thread start. The import is refused synchronously, with the
    // thread-start error in the message, and the name is not taken.
    util::ThreadStartFailure failure(0);
    auto id = importer_->ImportModpackAsync(
        pack, "", {.Name = "限线程1", .Port = testsupport::FreePort(), .EULA = true});
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message(), "没能开始导入整合包：" + util::ThreadStartError().message());
    EXPECT_FALSE(m_->Get("限线程1"));
  }
  // With the task's thread but no timer for its time limit, it fails saying so, and the
  // name is free again.
  {
    Pack pack = Upload({{"modrinth.index.json", Index(list)}});
    // One thread is allowed, for the task itself, so creating the server fails inside the task
    // instead.
    util::ThreadStartFailure failure(1);
    auto snap = Run(pack, {.Name = "限线程1", .Port = testsupport::FreePort(), .EULA = true});
    EXPECT_EQ(snap.error, "没能开始新建服务器：" + util::ThreadStartError().message());
    EXPECT_FALSE(m_->Get("限线程1"));
  }
  // With 2 or 4 threads allowed, some starts are still refused. The downloads carry on with the
  // threads they got, and all 10 files arrive intact.
  for (int allowed : {2, 4}) {
    SCOPED_TRACE(allowed);
    const std::string name = "限线程" + std::to_string(allowed);
    Pack pack = Upload({{"modrinth.index.json", Index(list)}});
    int refused = 0;
    tasks::Snapshot snap;
    {
      util::ThreadStartFailure failure(allowed);
      snap = Run(pack, {.Name = name, .Port = testsupport::FreePort(), .EULA = true});
      // Read while the failure scope is alive; the count is gone once it ends.
      refused = failure.refused();
    }
    EXPECT_GT(refused, 0);
    ASSERT_TRUE(snap.error.empty()) << snap.error;
    auto in = m_->Get(name);
    ASSERT_TRUE(in);
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(util::ReadFile(fs::path((*in)->Dir) / ("mods/m" + std::to_string(i) + ".jar"))
                    .value_or(""),
                "mod " + std::to_string(i));
    }
  }
}

TEST_F(ImportPackTest, TheServerNeitherStartsNorGoesWhileFilesArrive) {
  // The fake holds /slow.jar for 2 s, so the import stays in its download phase while the checks
  // below run.
  files_.Stall("/slow.jar", 2s);
  Pack pack = Upload(
      {{"modrinth.index.json",
        Index("[" + FileJSON("mods/slow.jar", files_.URL("/slow.jar"), Sha1("x"), 1) + "]")}});
  auto id = importer_->ImportModpackAsync(
      pack, "", {.Name = "慢包", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_TRUE(id) << id.error().message();
  auto task = m_->Tasks().Get(*id);
  // Waiting for the request ensures the server exists and is mid-import before Start and Delete
  // are tried.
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
  // An empty busyRefusal means the import's busy mark was cleared when the task ended.
  EXPECT_EQ(m_->busyRefusal("慢包"), "");
}

// config/Mod/Settings.toml and config/mod/settings.toml clash only in case. The later
// server-overrides file wins, and the earlier file and its emptied folder are removed. same.toml,
// with identical case, is simply overwritten by the second copy.
TEST_F(ImportPackTest, OverridesThatDifferOnlyInLetterCaseLeaveOnlyTheLaterOne) {
  Pack pack = Upload({{"modrinth.index.json", Index("[]")},
                      {"overrides/config/Mod/Settings.toml", "earlier"},
                      {"overrides/config/same.toml", "first"},
                      {"server-overrides/config/mod/settings.toml", "later"},
                      {"server-overrides/config/same.toml", "second"}});
  auto snap = Run(pack, {.Name = "大小写", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  const fs::path dir = (*m_->Get("大小写"))->Dir;
  EXPECT_EQ(*util::ReadFile(dir / "config/mod/settings.toml"), "later");
  EXPECT_FALSE(fs::exists(dir / "config/Mod")) << "the earlier file and its folder are gone";
  EXPECT_EQ(*util::ReadFile(dir / "config/same.toml"), "second");
  EXPECT_TRUE(Logged(snap,
                     "整合包覆盖文件夹里的这些文件和前面的文件只差大小写，在 Windows "
                     "上是同一个文件，用的是后面这个：config/mod/settings.toml"));
}

TEST_F(ImportPackTest, UnresolvedCurseForgeReferencesAreListedAndPending) {
  Pack pack = Upload({{"modrinth.index.json", Index("[]")}});
  // Format and CFRefs are set after parsing, so the task takes the CurseForge path with two
  // references and no API key.
  pack.Format = "curseforge";
  pack.CFRefs = {{.ProjectID = 7, .FileID = 9}, {.ProjectID = 8, .FileID = 10}};
  auto snap = Run(pack, {.Name = "CF 包", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  EXPECT_TRUE(Logged(snap, "通过 CurseForge API 解析 2 个模组引用..."));
  EXPECT_TRUE(Logged(snap,
                     "⚠ CurseForge 解析受限: 未配置 CurseForge API Key（可在全局设置填写，或改用 "
                     "Modrinth 格式整合包）"));
  EXPECT_TRUE(Logged(
      snap, "⚠ 2 个文件无法自动下载（没有填 API Key），已列入待决清单，可在任务面板逐个处理"));

  const std::string note =
      "没有填 CurseForge API Key，不能自动下载。保留本地已有的文件，或者手动放一份";
  const std::string first = "mods/（CurseForge 项目 7，文件 9）";
  const std::string second = "mods/（CurseForge 项目 8，文件 10）";
  // Without a key each reference becomes a "cf" pending item offering only skip and local. Each
  // also gets a cf-unresolved warning item whose link ends in the project's page path.
  const tasks::Warning* cf = WarningOf(snap, "cf-unresolved");
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(cf->title, "2 个文件需手动补装");
  EXPECT_TRUE(cf->note.ends_with("（清单也已保存到服务器文件夹里的「未解析模组清单.txt」）。"));
  ASSERT_EQ(cf->items.size(), 2u);
  EXPECT_EQ(cf->items[0].name, first);
  EXPECT_TRUE(cf->items[0].url.starts_with("https://")) << cf->items[0].url;
  EXPECT_TRUE(cf->items[0].url.ends_with("/minecraft/mc-mods/projects/7")) << cf->items[0].url;
  EXPECT_TRUE(cf->items[1].url.ends_with("/minecraft/mc-mods/projects/8"));

  // The list in the server folder: a heading, then four lines a reference, CR LF.
  const fs::path dir = (*m_->Get("CF 包"))->Dir;
  // Heading and blank line, then for each reference its placeholder path, the indented note, the
  // indented link and a blank line.
  EXPECT_EQ(*util::ReadFile(dir / "未解析模组清单.txt"),
            "以下文件无法自动下载，请从链接手动下载后放进写明的文件夹：\r\n\r\n" + first +
                "\r\n  " + note + "\r\n  " + cf->items[0].url + "\r\n\r\n" + second + "\r\n  " +
                note + "\r\n  " + cf->items[1].url + "\r\n\r\n");
  ASSERT_EQ(snap.pending.size(), 2u);
  EXPECT_EQ(snap.pending[0].id, "p1");
  EXPECT_EQ(snap.pending[0].path, first);
  EXPECT_EQ(snap.pending[0].reason, "cf");
  EXPECT_EQ(snap.pending[0].note, note);
  EXPECT_EQ(snap.pending[0].options, (std::vector<std::string>{"skip", "local"}));
  EXPECT_EQ(snap.pending[1].path, second);
  EXPECT_TRUE(Logged(snap, "整合包导入完成 ✔（2 个文件待处理；"));

  // A file chosen for a reference keeps its own name in the reference's folder.
  const fs::path mine = fs::path(root_.path()) / "jei-1.0.jar";
  ASSERT_TRUE(util::WriteFile(mine, "my jar"));
  auto r = importer_->ResolveImportPending(
      {}, snap.id, {PendingAction{.id = "p1", .act = "local", .path = mine.string()}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->first[0].ok) << r->first[0].note;
  EXPECT_EQ(*util::ReadFile(dir / "mods/jei-1.0.jar"), "my jar");
  EXPECT_FALSE(fs::exists(dir / first));
}

TEST_F(ImportPackTest, TheLocalSourceFolderSuppliesFilesAndMustExist) {
  // Entries without hashes become "nohash" pending items at parse time.
  const std::string list =
      R"([{"path":"mods/old.jar","downloads":["https://example.org/old.jar"],"fileSize":3},)"
      R"({"path":"mods/other.jar","downloads":["https://example.org/other.jar"],"fileSize":3}])";
  Pack pack = Upload({{"modrinth.index.json", Index(list)}});
  ASSERT_EQ(pack.Pending.size(), 2u);
  EXPECT_EQ(pack.Pending[0].Reason, "nohash");

  // Refused before anything is made: a missing folder, or a file.
  const fs::path file = fs::path(root_.path()) / "a-file";
  ASSERT_TRUE(util::WriteFile(file, "x"));
  // The local source is checked before any task or instance exists. A missing path and a plain
  // file are both refused, and the message shows the path without the two leading spaces.
  for (const std::string& bad : {(fs::path(root_.path()) / "missing").string(), file.string()}) {
    SCOPED_TRACE(bad);
    auto id = importer_->ImportModpackAsync(
        pack, "",
        {.Name = "本地", .Port = testsupport::FreePort(), .EULA = true, .LocalSource = "  " + bad});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "本地来源文件夹不可用（待决文件会从这里按原样保留）: " + bad);
    EXPECT_TRUE(m_->Tasks().List().empty());
    EXPECT_FALSE(m_->Get("本地"));
  }

  // The older copy of the pack: one file lies under mods, where it is looked for.
  const fs::path old = fs::path(root_.path()) / "old-server";
  fs::create_directories(old / "mods");
  ASSERT_TRUE(util::WriteFile(old / "mods" / "old.jar", "mine"));
  // old.jar is taken from mods in the old server and kept unchecked. other.jar, absent there,
  // stays pending.
  auto snap = Run(
      pack,
      {.Name = "本地", .Port = testsupport::FreePort(), .EULA = true, .LocalSource = old.string()});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  const fs::path dir = (*m_->Get("本地"))->Dir;
  EXPECT_EQ(*util::ReadFile(dir / "mods/old.jar"), "mine");
  const tasks::Warning* kept = WarningOf(snap, "import-kept");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->title, "按原样保留 1 个文件");
  ASSERT_EQ(kept->items.size(), 1u);
  EXPECT_EQ(kept->items[0].name, "mods/old.jar（来自本地来源文件夹，未校验）");
  EXPECT_TRUE(Logged(snap, "✔ 按原样保留 1 个文件（整合包覆盖文件夹 / 本地来源文件夹）"));
  ASSERT_EQ(snap.pending.size(), 1u);
  EXPECT_EQ(snap.pending[0].path, "mods/other.jar");
  EXPECT_TRUE(Logged(snap, "整合包导入完成 ✔（1 个文件待处理，按原样保留 1 个；"));
}

TEST_F(ImportPackTest, ModsThatNeedANewerJavaWarnWithoutFailing) {
  // Builds a jar whose fabric.mod.json declares a Java requirement.
  auto jar = [](const std::string& id, const std::string& java) {
    return ZipBytes(
        {{"fabric.mod.json", R"({"schemaVersion":1,"id":")" + id +
                                 R"(","version":"1","depends":{"java":")" + java + R"("}})"}});
  };
  Pack pack = Upload({{"modrinth.index.json", Index("[]")},
                      {"overrides/mods/new.jar", jar("newmod", ">=21")},
                      {"overrides/mods/fine.jar", jar("finemod", ">=17")}});
  auto snap = Run(pack, {.Name = "新 Java", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  // The server runs Java 17, so only new.jar (>=21) is listed. fine.jar (>=17) is not, and the
  // import still succeeds with just a java-req warning.
  ASSERT_EQ((*m_->Get("新 Java"))->JavaSnapshot().JavaMajor, 17);
  const tasks::Warning* java = WarningOf(snap, "java-req");
  ASSERT_NE(java, nullptr);
  EXPECT_EQ(java->title, "有模组要求 Java 21，这台服务器现在是 Java 17");
  EXPECT_TRUE(java->note.starts_with("这只是提醒，不影响导入结果。"));
  ASSERT_EQ(java->items.size(), 1u);
  EXPECT_EQ(java->items[0].name, "new.jar（newmod，要 Java 21）");
  EXPECT_EQ(java->items[0].url, "");
}

TEST_F(ImportPackTest, TheLog4jFileIsCheckedAgainAfterThePacksFiles) {
  // A 1.16.5 server gets the official logging configuration at creation; a pack file
  // that arrives afterwards spoils it, and the check at the end puts it right.
  const std::string log4j_path =
      "/v1/objects/" + util::HashHex(util::Digest::kSHA1, fakes_.log4j) + "/log4j2_112-116.xml";
  // While the pack file downloads, the handler overwrites the instance's log4j config. The
  // end-of-import check must then fetch it again, which makes 2 requests for it in all.
  files_.Handle("GET", "/spoiler.jar", [&](const testsupport::RecordedRequest&) {
    if (auto in = m_->Get("日志")) {
      EXPECT_TRUE(util::WriteFile(fs::path((*in)->Dir) / "log4j2_112-116.xml", "spoiled"));
    }
    return testsupport::Reply{.body = "spoiler"};
  });
  const std::string index =
      R"({"formatVersion":1,"name":"老包","dependencies":{"minecraft":"1.16.5"},"files":[)" +
      FileJSON("mods/spoiler.jar", files_.URL("/spoiler.jar"), Sha1("spoiler"), 7) + "]}";
  Pack pack = Upload({{"modrinth.index.json", index}});
  auto snap = Run(pack, {.Name = "日志", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(snap.error, "") << util::Join(snap.log, "\n");
  const fs::path dir = (*m_->Get("日志"))->Dir;
  EXPECT_EQ(*util::ReadFile(dir / "log4j2_112-116.xml"), fakes_.log4j);
  EXPECT_EQ(fakes_.download.Count("GET", log4j_path), 2u);

  // Without the download host the check says so and the import still succeeds.
  files_.Handle("GET", "/spoiler.jar", [&](const testsupport::RecordedRequest&) {
    if (auto in = m_->Get("日志二")) {
      EXPECT_TRUE(util::WriteFile(fs::path((*in)->Dir) / "log4j2_112-116.xml", "spoiled"));
      fakes_.download.Status(log4j_path, 404);
    }
    return testsupport::Reply{.body = "spoiler"};
  });
  Pack again = Upload({{"modrinth.index.json", index}});
  auto second = Run(again, {.Name = "日志二", .Port = testsupport::FreePort(), .EULA = true});
  ASSERT_EQ(second.error, "") << util::Join(second.log, "\n");
  EXPECT_TRUE(Logged(second, "⚠ 没能确认 log4j 防护配置是官方的那一份（"));
  EXPECT_TRUE(Logged(second, "联网以后可以删掉服务器文件夹里的 log4j2_112-116.xml 再重新导入"));
}

TEST(ImportHelpers, NamesPlacementsAndSummaries) {
  EXPECT_EQ(shortNames({"a", "b"}, 8), "a、b");
  // With the limit 2 and three names, the first two are joined and the full count of 3 is
  // appended.
  EXPECT_EQ(shortNames({"a", "b", "c"}, 2), "a、b、…等 3 个");
  // Paths are compared after ignoring case, doubled slashes and a leading "./". The first of each
  // group is kept, so "mods/A.jar" and "b" remain and the two later variants are dropped in order.
  auto [kept, dropped] = dedupeDownloads(
      {{.Path = "mods/A.jar"}, {.Path = "mods//a.jar"}, {.Path = "./mods/a.jar"}, {.Path = "b"}});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(dropped, (std::vector<std::string>{"mods//a.jar", "./mods/a.jar"}));
  std::vector<CFRef> refs(3);
  // Reasons are counted per kind: 1 "nodist" and 2 "gone". A lone "nokey" gives just the
  // missing-key wording.
  refs[0].Why = "gone", refs[1].Why = "gone", refs[2].Why = "nodist";
  EXPECT_EQ(cfWhySummary(refs), "作者不允许第三方下载的 1 个，CurseForge 上找不到的 2 个");
  refs = {CFRef{.Why = "nokey"}};
  EXPECT_EQ(cfWhySummary(refs), "没有填 API Key");
  // Nothing to say when every file goes to mods. Otherwise the counts per category and their
  // folders are listed.
  EXPECT_EQ(cfPlacement({{.Path = "mods/a.jar"}}), "");
  std::string placed = cfPlacement({{.Path = "resourcepacks/a.zip"},
                                    {.Path = "resourcepacks/b.zip"},
                                    {.Path = "datapacks/c.zip"}});
  EXPECT_TRUE(
      placed.starts_with("清单里不全是模组，按 CurseForge 上的类别分开放了：资源包 2 个进 "
                         "resourcepacks，数据包 1 个进 datapacks"));
  EXPECT_TRUE(placed.ends_with("带数据包的整合包一般自己带着加载它们的模组"));
  // Without a FileName the placeholder path uses the project and file ids under Dir, and the link
  // is built on the site host passed in.
  CFPending p =
      cfPendingOf({.ProjectID = 7, .FileID = 9, .Name = "JEI", .Dir = "mods", .Why = "nodist"},
                  "curseforge.com");
  EXPECT_EQ(p.file.Path, "mods/（CurseForge 项目 7，文件 9）");
  EXPECT_EQ(p.label, "mods/（CurseForge 项目 7，文件 9）（JEI）");
  EXPECT_EQ(p.link, "https://www.curseforge.com/minecraft/mc-mods/projects/7");
  EXPECT_TRUE(p.file.Note.starts_with("「JEI」：作者不允许第三方工具下载这个文件"));
  // With a FileName and an unrecognised Dir, the file goes under mods by its own name.
  EXPECT_EQ(cfPendingOf({.FileName = "jei.jar", .Dir = "weird", .Why = "gone"}, "x").file.Path,
            "mods/jei.jar");
}

}  // namespace
}  // namespace th::modpack
