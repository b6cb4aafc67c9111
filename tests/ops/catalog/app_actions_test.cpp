// Tests of the app_ops group's actions: shutdown, the update operations against a local
// release service, and the host operations with fake desktop programs.
#include "app_ops_fixture.h"
#include "support/scoped_env.h"

namespace th::ops::catalog::testing {
namespace {

// ---- app.shutdown ---------------------------------------------------------------------

TEST_F(AppOpsTest, ShutdownAnswersAtOnceAndQuitsAfterwards) {
  BuildApp();
  DoResult r = Do("app.shutdown", "");
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.value, "ok");
  EXPECT_TRUE(quit_.Wait());
  EXPECT_EQ(quit_.calls(), 1);
  // Only a person may quit.
  DoResult ai = Do("app.shutdown", "", kAssistant);
  ASSERT_FALSE(ai.ok());
  EXPECT_EQ(CodeOf(*ai.err), 403);
}

// ---- app.update.check / app.update.apply ------------------------------------------------

TEST_F(AppOpsTest, UpdateCheckReportsTheLatestRelease) {
  BuildApp();
  Publish("v3.2.0");
  OrderedJson got = Value("app.update.check", "", kAssistant);
  EXPECT_EQ(
      got, (OrderedJson{{"current", "3.1.1"},
                        {"latest",
                         {{"tag", "v3.2.0"}, {"notes", "修复若干问题"}, {"sizeBytes", kAssetSize}}},
                        {"hasUpdate", true}}));
  Publish("v3.1.1");
  EXPECT_EQ(Value("app.update.check", "")["hasUpdate"], false);
}

TEST_F(AppOpsTest, UpdateCheckFailuresAre502) {
  BuildApp();
  struct Case {
    std::string name, repo;
    std::string latest;  // the release service's answer; "" = 404
    std::string err;     // the message, or its beginning
  };
  const Case cases[] = {
      {.name = "no repository",
       .repo = "",
       .err = "未配置更新仓库（在全局设置填写，如 yourname/Tarnhold）"},
      {.name = "no release yet",
       .repo = "owner/name",
       .latest = "{}",
       .err = "这个仓库还没有任何发布版本"},
      {.name = "service answers 404",
       .repo = "owner/name",
       .err = "检查更新失败（连不上 GitHub）："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set([&c](app::Config& cfg) { cfg.updateRepo = c.repo; });
    if (c.latest.empty()) {
      releases_.Status("/repos/owner/name/releases/latest", 404);
    } else {
      releases_.Serve("/repos/owner/name/releases/latest", c.latest, "application/json");
    }
    DoResult r = Do("app.update.check", "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.err->message().starts_with(c.err)) << r.err->message();
    EXPECT_EQ(CodeOf(*r.err), 502);
  }
}

TEST_F(AppOpsTest, UpdateApplyDownloadsSwapsAndQuits) {
  BuildApp();
  Publish("v3.2.0");
  DoResult r = Do("app.update.apply", "");
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.value, "updating");
  EXPECT_EQ(*swap_called_, 1);
  auto body = util::ReadFile(root_ / update::kNewFileName);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), static_cast<size_t>(kAssetSize));
  EXPECT_TRUE(quit_.Wait());
}

TEST_F(AppOpsTest, UpdateApplyRefusesWithoutANewerRelease) {
  BuildApp();
  Publish("v3.1.1");
  DoResult r = Do("app.update.apply", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "已是最新版本");
  EXPECT_EQ(CodeOf(*r.err), 400);
  EXPECT_EQ(releases_.Count("GET", "/asset"), 0u);
  EXPECT_EQ(*swap_called_, 0);
  EXPECT_EQ(quit_.calls(), 0);
}

TEST_F(AppOpsTest, UpdateApplyWithABadDownloadIs502AndStays) {
  BuildApp();
  Publish("v3.2.0");
  releases_.Serve("/sums", std::string(64, '0') + "  Tarnhold-linux-x86_64\n");
  DoResult r = Do("app.update.apply", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 502);
  EXPECT_EQ(*swap_called_, 0);
  EXPECT_FALSE(fs::exists(root_ / update::kNewFileName));
}

// An update through a proxy setting that libcurl cannot use: the reply says which
// setting cannot be read, and neither the reply, the operation log, the application log
// nor any other file the program writes keeps the setting's user or password.
TEST_F(AppOpsTest, UpdateThroughAnUnreadableProxyKeepsItsPasswordOut) {
  BuildApp();
  Publish("v3.2.0");
  LogCollector logged;
  th::testing::ScopedEnv no_proxy("no_proxy", ""), no_proxy_upper("NO_PROXY", "");
  for (const std::string proxy :
       {"xyz://alice:S3cretPw@127.0.0.1:9", "http://alice:S3cret Pw@127.0.0.1:9"}) {
    SCOPED_TRACE(proxy);
    th::testing::ScopedEnv env("http_proxy", proxy);
    DoResult r = Do("app.update.apply", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(CodeOf(*r.err), 502);
    EXPECT_NE(r.err->message().find("读不懂代理设置（环境变量 http_proxy）"), std::string::npos)
        << r.err->message();
    EXPECT_EQ(r.err->message().find("S3cret"), std::string::npos) << r.err->message();
  }
  std::vector<Record> records = reg_->log()->Query("", "", "app.update.apply", 10);
  ASSERT_EQ(records.size(), 2u);
  for (const Record& record : records) {
    EXPECT_FALSE(record.OK);
    EXPECT_NE(record.Err.find("读不懂代理设置"), std::string::npos) << record.Err;
  }
  EXPECT_EQ(FilesHolding("S3cret"), std::vector<std::string>{});
  EXPECT_EQ(logged.Text().find("S3cret"), std::string::npos) << logged.Text();
}

TEST_F(AppOpsTest, UpdateApplyWithAServerStartingNamesItAndAsksNobody) {
  FakeServer("starter");
  ASSERT_TRUE(util::WriteFile(root_ / "servers" / "starter" / "fakeserver.properties",
                              "readyDelayMs=60000\n"));
  BuildApp();
  Publish("v3.2.0");
  ASSERT_TRUE(mgr_->Start("starter").ok());
  ASSERT_EQ(Inst("starter")->Status(), "starting");
  DoResult r = Do("app.update.apply", "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "服务器「starter」仍在运行，请先停止所有服务器再更新");
  EXPECT_EQ(CodeOf(*r.err), 400);
  EXPECT_EQ(ReleaseCalls(), 0u);
  (void)mgr_->Kill("starter");
  EXPECT_TRUE(WaitState("starter", "stopped"));
}

// ---- host.pickdir / host.openpath ------------------------------------------------------

TEST_F(AppOpsTest, PickDirAnswersWhatTheDialogGave) {
  struct Case {
    std::string name, zenity_body;
    std::string path;  // expected on success
    std::string err;   // expected message on failure
    int code = 0;
  };
  const Case cases[] = {
      {.name = "chosen",
       .zenity_body = "printf '%s\\n' '/srv/我的 服务器'",
       .path = "/srv/我的 服务器"},
      {.name = "cancelled", .zenity_body = "exit 1", .path = ""},
      {.name = "garbage output",
       .zenity_body = "echo 'relative/path'",
       .err = "没能打开选择文件夹的窗口，请再试一次",
       .code = 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string zenity = Fake("zenity-" + std::to_string(&c - cases), c.zenity_body);
    UsePicker(zenity);
    BuildApp();
    DoResult r = Do("host.pickdir", "");
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.err->message();
      EXPECT_EQ(r.value, (OrderedJson{{"path", c.path}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->message(), c.err);
      EXPECT_EQ(CodeOf(*r.err), c.code);
    }
    std::vector<std::string> args = RecordedArgs(zenity);
    EXPECT_NE(std::find(args.begin(), args.end(), "--title=选择文件夹"), args.end())
        << util::Join(args, " ");
  }
}

// The page asks for typed folders where the picker has no desktop to show its window on.
TEST_F(AppOpsTest, InfoSaysWhetherThePickerCanShowAWindow) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    UseDisplay(shown);
    BuildApp();
    DoResult r = Do("app.info", "");
    ASSERT_TRUE(r.ok()) << r.err->message();
    EXPECT_EQ(r.value["display"], shown);
  }
}

TEST_F(AppOpsTest, PickDirWhileADialogIsOpenIs409) {
  const std::string release = (dir_.path() / "release").string();
  std::string zenity = Fake("zenity", "while [ ! -e '" + release +
                                          "' ]; do sleep 0.02; done\n"
                                          "echo /srv/a");
  UsePicker(zenity);
  BuildApp();
  auto first = std::async(std::launch::async, [this] { return Do("host.pickdir", ""); });
  RecordedArgs(zenity);  // the first dialog is open
  DoResult second = Do("host.pickdir", "");
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.err->Is(hostdlg::ErrBusy));
  EXPECT_EQ(CodeOf(*second.err), 409);
  ASSERT_TRUE(util::WriteFile(release, ""));
  DoResult r = first.get();
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.value["path"], "/srv/a");
}

TEST_F(AppOpsTest, HostOperationsAreLocalOnlyAndUnlogged) {
  UseDisplay(true);
  BuildApp();
  struct Case {
    std::string op, args, msg;
  };
  for (const Case& c :
       {Case{"host.pickdir", "", "文件夹选择仅支持在本机操作（远程管理时请手动填写路径）"},
        Case{"host.openpath", R"({"path":"/"})", "打开文件夹仅支持在本机操作"}}) {
    SCOPED_TRACE(c.op);
    DoResult r = Do(c.op, c.args, kLAN);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message(), c.msg);
    EXPECT_EQ(CodeOf(*r.err), 403);
  }
  ASSERT_TRUE(Do("host.openpath", R"({"path":"/"})").ok());
  EXPECT_TRUE(Value("ops.log", "").empty());
}

TEST_F(AppOpsTest, OpenPathOpensOnlyAnExistingFolderByItsAbsolutePath) {
  const fs::path folder = dir_.path() / "my folder";
  fs::create_directories(folder);
  ASSERT_TRUE(util::WriteFile(dir_.path() / "file.txt", "x"));
  struct Case {
    std::string name, path;
    std::string opened;  // "" = refused with "文件夹不存在"
  };
  const Case cases[] = {
      {.name = "folder, trimmed and cleaned",
       .path = "  " + (folder / ".." / "my folder").string() + "/ ",
       .opened = folder.string()},
      {.name = "empty is the working folder", .path = "", .opened = fs::current_path().string()},
      {.name = "relative name is made absolute",
       .path = ".",
       .opened = fs::current_path().string()},
      {.name = "missing", .path = (dir_.path() / "nope").string()},
      {.name = "a file", .path = (dir_.path() / "file.txt").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener_ = Fake("opener-" + std::to_string(&c - cases), "exit 0");
    UseDisplay(true);
    BuildApp();
    DoResult r = Do("host.openpath", OrderedJson{{"path", c.path}}.dump());
    if (c.opened.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->message(), "文件夹不存在");
      EXPECT_EQ(CodeOf(*r.err), 400);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(fs::exists(opener_ + ".args"));
    } else {
      ASSERT_TRUE(r.ok()) << r.err->message();
      EXPECT_EQ(r.value, "ok");
      EXPECT_EQ(RecordedArgs(opener_), std::vector<std::string>{c.opened});
    }
  }
}

// Where nothing can show the folder (no desktop, no xdg-open on PATH) the answer says so
// and where the folder is.
TEST_F(AppOpsTest, OpenPathWhereNothingCanShowItSaysWhereTheFolderIs) {
  const fs::path folder = dir_.path() / "my folder";
  fs::create_directories(folder);
  const fs::path no_opener = dir_.path() / "bin-without-opener";
  fs::create_directories(no_opener);
  struct Case {
    std::string name;
    bool display;
    std::string path_env;  // "" = unchanged
    std::string why;
  };
  const Case cases[] = {
      {"no desktop", false, "", "这台电脑没有图形桌面"},
      {"no xdg-open on PATH", true, no_opener.string(), "这台电脑上没有装打开文件夹用的 xdg-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opener_ = "xdg-open";
    UseDisplay(c.display);
    BuildApp();
    std::optional<th::testing::ScopedEnv> path;
    if (!c.path_env.empty()) path.emplace("PATH", c.path_env);
    DoResult r = Do("host.openpath", OrderedJson{{"path", folder.string()}}.dump());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message(), c.why + "，没法在这里打开文件夹。它在：" + folder.string());
    EXPECT_EQ(CodeOf(*r.err), 409);
  }
}

TEST_F(AppOpsTest, OpenPathReportsAnOpenerThatFails) {
  opener_ = Fake("opener", "exit 3");
  UseDisplay(true);
  BuildApp();
  const std::string folder = dir_.path().string();
  DoResult r = Do("host.openpath", OrderedJson{{"path", folder}}.dump());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(),
            "打不开文件夹：系统没能打开它（" + opener_ + " 退出码 3）。它在：" + folder);
  EXPECT_EQ(RecordedArgs(opener_), std::vector<std::string>{folder});
}

}  // namespace
}  // namespace th::ops::catalog::testing
