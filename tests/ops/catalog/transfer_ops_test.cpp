/*
 * Drives the instance.transfer export, scan and import operations through a catalog registry that
 * sits on a real instance manager with fake create sources. Each test makes a fake server "alpha"
 * first and then calls Make to build the manager and the registry. Export starts an export and
 * polls task.get until the task ends, then takes the pack path from the task result. Scan and
 * import accept only packs that sit in transfer::UploadDir, so Upload copies the exported pack
 * there before its path is passed on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "inst/create_fixture.h"
#include "ops/catalog/catalog_fixture.h"
#include "support/eventually.h"
#include "transfer/export.h"

namespace th::ops::catalog::testing {
namespace {

using testsupport::Eventually;

class TransferOpsTest : public CatalogTest {
 protected:
  // The sources are built after the source is set. sources_ keeps them alive, because Make hands
  // the create options only a raw pointer.
  void SetUp() override {
    CatalogTest::SetUp();
    inst::testing::SetSource("official");
    sources_ = fakes_.MakeSources();
  }
  // The short port, stop and poll steps let state changes show up within the tests' waits. Tests
  // call this after FakeServer, so the instance already exists when load runs.
  void Make() {
    inst::ManagerOptions o{.opener = "true",
                           .port_wait_step = 10ms,
                           .bus = &bus_,
                           .stop_limit = 3000ms,
                           .stop_watch_step = 20ms,
                           .state_poll = 20ms};
    o.create = inst::testing::FakeCreateOptions(sources_.get());
    mgr_ = std::make_unique<inst::Manager>(std::move(o));
    mgr_->load();
    reg_ = New(Env{.Mgr = mgr_.get(), .Port = 27333, .Token = "0123456789abcdef0123456789abcdef"});
  }
  // Polls task.get for up to 60 seconds until the task reports ended. It returns the last task
  // JSON even on timeout, after the failed expectation is recorded.
  OrderedJson WaitTask(const std::string& id) {
    OrderedJson t;
    EXPECT_TRUE(Eventually(
        [&] {
          t = Value("task.get", R"({"id":")" + id + R"("})");
          return t.value("ended", false);
        },
        60s));
    return t;
  }
  // Exports "alpha" for `caller` with `dest`; the finished pack's path.
  std::string Export(const Caller& caller, const std::string& dest, bool full = false) {
    OrderedJson args = {{"inst", "alpha"}, {"full", full}, {"dest", dest}};
    DoResult r = Do("instance.transfer.export", args.dump(), caller);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    // Returns an empty path on failure, which callers catch with ASSERT_FALSE(pack.empty()).
    if (!r.ok()) return "";
    OrderedJson t = WaitTask(r.value["taskId"]);
    EXPECT_EQ(t.value("error", ""), "");
    // A finished export has an empty error, and its result field holds the pack path.
    return t.value("result", "");
  }
  // Overwrites any existing file of the same name and returns the new path inside the upload
  // folder.
  std::string Upload(const std::string& from, const std::string& name) {
    const fs::path dir = transfer::UploadDir();
    fs::create_directories(dir);
    const fs::path to = dir / name;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
  }

  inst::testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
};

TEST_F(TransferOpsTest, ExportDestinationOnlyForLocalPeople) {
  FakeServer("alpha");
  Make();
  const fs::path dest = root_ / "elsewhere";
  fs::create_directories(dest);
  // The UI caller's dest is used as given. The LAN caller's dest is ignored, and its pack goes to
  // the default export folder.
  EXPECT_EQ(fs::path(Export(kUI, dest.string())).parent_path(), dest);
  EXPECT_EQ(fs::path(Export(kLAN, dest.string())).parent_path(),
            fs::path(transfer::DefaultExportDir()));
}

TEST_F(TransferOpsTest, PreviewAndRunningServer) {
  FakeServer("alpha");
  Make();
  // While the server is stopped, the assistant gets a proposal with a summary instead of a run.
  DoResult p = Do("instance.transfer.export", R"({"inst":"alpha","full":true})", kAssistant);
  ASSERT_TRUE(p.ok()) << p.err->message();
  ASSERT_TRUE(p.proposal);
  EXPECT_EQ(p.proposal->Plan.Summary,
            "把「alpha」打包成交接包（vanilla 1.20.1，完整模式（核心一并打包））");
  ASSERT_TRUE(mgr_->Start("alpha").ok());
  ASSERT_TRUE(WaitState("alpha", "running"));
  DoResult r = Do("instance.transfer.export", R"({"inst":"alpha"})", kAssistant);
  // Once the server runs, export is refused with 400. The assistant and the default caller get
  // different message texts.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "交接前请先停止服务器");
  EXPECT_EQ(CodeOf(*r.err), 400);
  r = Do("instance.transfer.export", R"({"inst":"alpha"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "交接前请先停止服务器（运行中打包会不完整）");
  ASSERT_TRUE(mgr_->Stop("alpha").ok());
  ASSERT_TRUE(WaitState("alpha", "stopped"));
  // An unknown instance gives 404 for the assistant as well.
  r = Do("instance.transfer.export", R"({"inst":"nobody"})", kAssistant);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(*r.err), 404);
}

TEST_F(TransferOpsTest, ScanConfinesTheFileAndReturnsTheSummary) {
  FakeServer("alpha");
  Make();
  const std::string pack = Export(kUI, "");
  ASSERT_FALSE(pack.empty());
  const std::string up = Upload(pack, "1.ZIP");
  fs::create_directories(fs::path(transfer::UploadDir()) / "sub");
  const std::string sub = (fs::path(transfer::UploadDir()) / "sub" / "2.thpack").string();
  fs::copy_file(pack, sub);
  // Refused cases: the pack outside the upload folder, a copy in a subfolder of it, a missing file
  // (404) and a .7z name.
  ExpectFailures({
      {"instance.transfer.scan", OrderedJson{{"file", pack}}.dump(), "交接包文件不在上传文件夹里",
       400},
      {"instance.transfer.scan", OrderedJson{{"file", sub}}.dump(), "交接包文件不在上传文件夹里",
       400},
      {"instance.transfer.scan",
       OrderedJson{{"file", (fs::path(transfer::UploadDir()) / "gone.thpack").string()}}.dump(),
       "交接包文件不在了，请重新上传", 404},
      {"instance.transfer.scan", OrderedJson{{"file", Upload(pack, "3.7z")}}.dump(),
       "只支持 .thpack 交接包", 400},
  });
  // The keys are compared in order, since OrderedJson keeps insertion order.
  OrderedJson got = Value("instance.transfer.scan", OrderedJson{{"file", up}}.dump());
  std::vector<std::string> keys;
  for (auto& [k, v] : got.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"file", "name", "core", "mc", "kind", "mode", "full", "port",
                                      "worldBytes", "mods", "plugins", "xmxMb", "javaMajor",
                                      "exportedAt", "tarnholdVersion", "fileBytes"}));
  EXPECT_EQ(got["file"], up);
  EXPECT_EQ(got["name"], "alpha");
}

TEST_F(TransferOpsTest, ImportOverTheLANIgnoresTheRoot) {
  FakeServer("alpha");
  Make();
  const std::string pack = Export(kUI, "", true);
  ASSERT_FALSE(pack.empty());
  const std::string up = Upload(pack, "9.thpack");
  const fs::path root = root_ / "custom-root";
  OrderedJson args = {{"file", up}, {"name", "beta"}, {"root", root.string()}};
  // The LAN caller's root is ignored. beta lands under root_/servers, the custom root is never
  // created, and the uploaded pack is gone after the import.
  DoResult r = Do("instance.transfer.import", args.dump(), kLAN);
  ASSERT_TRUE(r.ok()) << r.err->message();
  EXPECT_EQ(r.value["pack"]["name"], "alpha");
  EXPECT_EQ(r.value["pack"]["full"], true);
  OrderedJson t = WaitTask(r.value["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump();
  EXPECT_EQ(fs::path(Inst("beta")->Dir).parent_path(), root_ / "servers");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(up));
}

}  // namespace
}  // namespace th::ops::catalog::testing
