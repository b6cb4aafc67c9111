// The server-software and Java operations over a catalog-made registry: version and
// build look-ups against local fake services, Java lists and scans over fake `java`
// programs, adding a Java by hand and switching a server's Java.
#include "ops/catalog/mc_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "catalog_fixture.h"
#include "java/download.h"
#include "java/fixture.h"
#include "java/scan.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "support/fake_http.h"
#include "tasks/manager.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogTest;
using testing::kAssistant;
using testing::kLAN;
using testing::kUI;
using testsupport::FakeHttp;
namespace jt = th::java::test;

// Path on the fake version service (`meta_`) where the vanilla manifest is looked up. Tests that
// serve `Manifest()` here must do so before `BuildWith`; the failure test serves nothing here, so
// the look-up fails.
constexpr char kManifestPath[] = "/mc/game/version_manifest_v2.json";

// A trimmed version manifest: two releases above the floor, a snapshot, the floor
// itself and one release below it.
std::string Manifest() {
  // Listed snapshot first, then releases from newest to oldest. The expected results keep this
  // order and drop 1.8.9, the only entry below 1.12.2.
  const std::vector<std::pair<std::string, std::string>> entries = {{"24w14a", "snapshot"},
                                                                    {"1.21.4", "release"},
                                                                    {"1.20.1", "release"},
                                                                    {"1.12.2", "release"},
                                                                    {"1.8.9", "release"}};
  Json versions = Json::array();
  for (const auto& [id, type] : entries) {
    // Only id, type and releaseTime reach the `mc.versions` answer; the url is never part of the
    // expected rows.
    versions.push_back({{"id", id},
                        {"type", type},
                        {"url", "http://127.0.0.1:1/" + id + ".json"},
                        {"releaseTime", "2024-01-01T00:00:00+00:00"}});
  }
  // `latest.release` is what marks the 1.21.4 row with `"latest": true` in the answer.
  return Json{{"latest", {{"release", "1.21.4"}, {"snapshot", "24w14a"}}}, {"versions", versions}}
      .dump();
}

// Builds real Sources, Downloader and Scanner objects against local fake HTTP servers and wires
// them into a registry. Files the scan should see, and content the fakes should serve, are set up
// before `BuildWith`.
class McOps : public CatalogTest {
 protected:
  // Java programs the fake scan visits: JAVA_HOME and the PATH folder.
  fs::path JavaHome() const { return dir_.path() / "jdk"; }
  fs::path PathDir() const { return dir_.path() / "bin"; }
  // Portable runtimes live here. The Downloader unpacks into it, and the scanner reports
  // `java-<major>` folders under it as "portable". For example, `runtimes/java-8/bin/java` shows
  // up in `java.list`, and a downloaded 21 ends up at `runtimes/java-21/bin/java`.
  fs::path Runtimes() const { return root_ / "runtimes"; }

  // With `host_scan` false, `candidates` confines the scan to `JavaHome()` and `PathDir()`. With
  // true, it is left unset, so the scanner falls back to its own search of this machine, which
  // only `ScanOfThisComputerFindsTheJavaOnPath` uses.
  void BuildWith(bool host_scan = false) {
    mcsrc::Sources::Options so;
    // Only `meta_`, `mirror_` and `purpur_` ever get content in these tests. Every other endpoint
    // is a path on `idle_`, which is never served anything, so look-ups through those endpoints
    // fail.
    so.endpoints = mcsrc::Endpoints{.version_service = meta_.base(),
                                    .file_host = idle_.URL("/files"),
                                    .old_meta_host = idle_.URL("/old-meta"),
                                    .download_host = idle_.URL("/download"),
                                    .mirror = mirror_.base(),
                                    .paper_api = idle_.URL("/paper"),
                                    .purpur_api = purpur_.base(),
                                    .leaves_api = idle_.URL("/leaves"),
                                    .mohist_api = idle_.URL("/mohist"),
                                    .fabric_meta = idle_.URL("/fabric"),
                                    .forge_files = idle_.URL("/forge-files"),
                                    .forge_maven = idle_.URL("/forge-maven"),
                                    .neoforge_maven = idle_.URL("/neo-maven")};
    so.cache_dir = (root_ / "cache").string();
    so.source = [] { return std::string("official"); };
    // Caps each fetch's read at five seconds, so a failing source cannot hold a test for long.
    so.fetch.read_limit = std::chrono::seconds(5);
    sources_ = std::make_unique<mcsrc::Sources>(std::move(so));

    java::Downloader::Options d;
    // `tuna_` gets a runtime only in `ServeRuntime21`, and `api_` never gets content. Without that
    // call, both fail, and the Java task ends with the "all download sources failed" error.
    d.endpoints = java::Endpoints{.adoptium_mirror = tuna_.base(), .adoptium_api = api_.base()};
    d.sources = sources_.get();
    d.runtimes_dir = Runtimes().string();
    d.archive_dir = (root_ / "cache" / "java").string();
    d.platform = java::LinuxX64();
    // A size floor of zero lets the tiny test archive pass, and the short pause unit and idle
    // limit keep the download's waits short.
    d.min_archive_size = 0;
    d.pause_unit = 1ms;
    d.idle_limit = 3000ms;
    downloader_ = std::make_unique<java::Downloader>(std::move(d));

    java::Scanner::Options s;
    s.cache_file = (root_ / "cache" / "javas.json").string();
    s.runtimes_dir = Runtimes().string();
    s.platform = java::LinuxX64();
    if (!host_scan) {
      s.candidates = [this] {
        return java::CandidateSources{.java_home = JavaHome().string(),
                                      .path_dirs = {PathDir().string()}};
      };
    }
    // A stub that always fails; none of these tests go through it.
    s.ensure = [](std::stop_token, int, const java::LogFunc&, const dl::Progress&) {
      return Result<std::string>(Error("not used"));
    };
    scanner_ = std::make_unique<java::Scanner>(std::move(s));

    // The fixture's manager, with a registry that uses the services above.
    Build();
    // `Build()` creates the fixture's `mgr_` and must come first, because the Env takes
    // `mgr_.get()`.
    reg_ = New(Env{.Mgr = mgr_.get(),
                   .Sources = sources_.get(),
                   .JavaScanner = scanner_.get(),
                   .JavaDownloader = downloader_.get(),
                   .Port = 27333,
                   .Token = "0123456789abcdef0123456789abcdef"});
  }

  // The error of a call that must fail.
  Error Fail(std::string_view op, std::string_view args, const Caller& c = kUI) {
    DoResult r = Do(op, args, c);
    EXPECT_FALSE(r.ok()) << op << " " << args << " answered " << util::Dump(r.value);
    // If the call unexpectedly succeeded, this returns a placeholder error, so the caller's
    // message and code checks fail visibly instead of reading an empty optional.
    return r.err.value_or(Error("no error"));
  }

  // Waits (a generous bound, not a speed check) until the task has ended.
  tasks::Snapshot WaitTask(const std::string& id) {
    auto task = mgr_->Tasks().Get(id);
    EXPECT_NE(task, nullptr);
    if (!task) return {};
    // Polls every 10 ms for up to 30 s. On timeout, it still returns the snapshot, so the caller's
    // `t.ended` check reports the hang.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!task->Snapshot().ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    return task->Snapshot();
  }

  // Six independent fake HTTP servers, one per service role set up in `BuildWith`.
  FakeHttp meta_, mirror_, purpur_, idle_, tuna_, api_;
  std::unique_ptr<mcsrc::Sources> sources_;
  std::unique_ptr<java::Downloader> downloader_;
  std::unique_ptr<java::Scanner> scanner_;
};

// Checks that `mc.cores` answers exactly twelve entries in the order `mcsrc::Cores()` returns,
// each equal to `mcsrc::ToJson`. OrderedJson keeps insertion order, so the key list of the first
// entry also pins the field order to id, name, tag, desc, kind.
TEST_F(McOps, CoresAreTheTwelveOfTheRegistryInOrder) {
  BuildWith();
  OrderedJson got = Value("mc.cores", "{}");
  ASSERT_EQ(got.size(), 12u);
  std::vector<mcsrc::CoreInfo> cores = mcsrc::Cores();
  for (size_t i = 0; i < cores.size(); ++i) {
    SCOPED_TRACE(cores[i].ID);
    EXPECT_EQ(got[i], mcsrc::ToJson(cores[i]));
  }
  EXPECT_EQ(got[0]["id"], "vanilla");
  std::vector<std::string> keys;
  for (auto& [k, v] : got[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tag", "desc", "kind"}));
}

TEST_F(McOps, VersionsComeFromTheCoresSource) {
  // The manifest must be served before `BuildWith` so that the Sources built there can fetch it.
  meta_.Serve(kManifestPath, Manifest(), "application/json");
  BuildWith();
  auto ids = [&](std::string_view args) {
    std::vector<std::string> out;
    for (const auto& v : Value("mc.versions", args)) out.push_back(v["id"]);
    return out;
  };
  // Without `snapshots`, the snapshot 24w14a is left out, and with it, the snapshot comes first,
  // as in the manifest.
  EXPECT_EQ(ids(R"({"core":"vanilla"})"), (std::vector<std::string>{"1.21.4", "1.20.1", "1.12.2"}));
  EXPECT_EQ(ids(R"({"core":"vanilla","snapshots":true})"),
            (std::vector<std::string>{"24w14a", "1.21.4", "1.20.1", "1.12.2"}));
  OrderedJson first = Value("mc.versions", R"({"core":"vanilla"})")[0];
  EXPECT_EQ(first, (OrderedJson{{"id", "1.21.4"},
                                {"type", "release"},
                                {"latest", true},
                                {"releaseTime", "2024-01-01T00:00:00+00:00"}}));
}

// An empty args object is reported as an unknown core with an empty name, under the same 400 as a
// wrong name.
TEST_F(McOps, VersionsRefuseAnUnknownCoreAndAnswer502WhenTheSourceFails) {
  BuildWith();
  Error unknown = Fail("mc.versions", R"({"core":"nope"})");
  EXPECT_EQ(unknown.message(), "未知核心: nope");
  EXPECT_EQ(CodeOf(unknown), 400);
  EXPECT_EQ(Fail("mc.versions", "{}").message(), "未知核心: ");

  // No manifest online and none cached.
  Error failed = Fail("mc.versions", R"({"core":"vanilla"})");
  // The cache directory under `root_` starts empty and `meta_` serves nothing here, so the failure
  // reaches the caller as 502.
  EXPECT_EQ(CodeOf(failed), 502);
  EXPECT_TRUE(failed.message().starts_with("获取 Minecraft 版本清单失败")) << failed.message();
}

TEST_F(McOps, BuildsComeFromTheCoresSource) {
  // The build list is given as 2398, 2400, 2399, and the expected answer is 2399, 2400, 2398: the
  // reverse of `all`, with the `latest` build 2400 flagged recommended.
  purpur_.Serve("/v2/purpur/1.21.4",
                R"({"project":"purpur","version":"1.21.4",
                    "builds":{"latest":"2400","all":["2398","2400","2399"]}})",
                "application/json");
  BuildWith();
  OrderedJson got = Value("mc.builds", R"({"core":"purpur","mc":"1.21.4"})");
  EXPECT_EQ(util::Dump(got), R"([{"id":"2399"},{"id":"2400","recommended":true},{"id":"2398"}])");
  // A core without builds answers an empty list.
  EXPECT_EQ(util::Dump(Value("mc.builds", R"({"core":"vanilla","mc":"1.20.1"})")), "[]");
}

TEST_F(McOps, BuildsRefuseMissingArgumentsAndAnswer502WhenTheSourceFails) {
  BuildWith();
  // A missing `mc`, an unknown core with an `mc`, and empty args all get the same "missing
  // argument" message with 400, unlike `mc.versions`, which names the unknown core.
  for (const char* args : {R"({"core":"paper"})", R"({"core":"nope","mc":"1.20.1"})", "{}"}) {
    SCOPED_TRACE(args);
    Error e = Fail("mc.builds", args);
    EXPECT_EQ(e.message(), "参数缺失");
    EXPECT_EQ(CodeOf(e), 400);
  }
  // `purpur_` only serves 1.21.4, so asking for 1.20.1 fails at the source and is answered with
  // 502.
  Error failed = Fail("mc.builds", R"({"core":"purpur","mc":"1.20.1"})");
  EXPECT_EQ(CodeOf(failed), 502);
  EXPECT_TRUE(failed.message().starts_with("获取 Purpur 构建列表失败")) << failed.message();
}

TEST_F(McOps, JavaListIsTwoEmptyListsOnAFreshComputer) {
  BuildWith();
  // No fake Java exists under `JavaHome()`, `PathDir()` or `Runtimes()`, so both lists and the
  // scan are empty.
  EXPECT_EQ(util::Dump(Value("java.list", "{}")), R"({"portable":[],"scanned":[]})");
  EXPECT_EQ(util::Dump(Value("java.scan", "{}")), "[]");
}

TEST_F(McOps, ScanFindsTheFakeJavasAndJavaListShowsThemWithThePortableOnes) {
  // Three fakes: JAVA_HOME holds 17, the PATH folder holds a bare 21, and a portable 8 sits under
  // the runtimes folder.
  jt::MakeJavaHome(JavaHome(), jt::kBanner17);
  jt::WriteFakeJava(PathDir() / "java", jt::kBanner21);
  jt::MakeJavaHome(Runtimes() / "java-8", jt::kBanner8);
  BuildWith();

  OrderedJson scanned = Value("java.scan", "{}");
  const std::string j17 = (JavaHome() / "bin" / "java").string();
  const std::string j21 = (PathDir() / "java").string();
  // The expected order puts the PATH Java (21) before the JAVA_HOME one (17). The portable 8 is
  // not part of the scan answer.
  EXPECT_EQ(scanned, (OrderedJson{{{"path", j21}, {"major", 21}, {"version", "21"}},
                                  {{"path", j17}, {"major", 17}, {"version", "17.0.2"}}}));

  OrderedJson list = Value("java.list", "{}");
  EXPECT_EQ(list["scanned"], scanned);
  // Portable entries carry only major and path, with no version string.
  EXPECT_EQ(list["portable"],
            (OrderedJson{{{"major", 8}, {"path", (Runtimes() / "java-8/bin/java").string()}}}));
  // The scan list survives in its cache file.
  EXPECT_EQ(scanner_->Cached().size(), 2u);
}

// Acceptance on the real machine: the `java` on PATH is found with its major.
TEST_F(McOps, ScanOfThisComputerFindsTheJavaOnPath) {
  // Finds the first PATH folder holding a regular file named `java` and keeps its canonical path.
  // Empty PATH entries are skipped, and the test is skipped when none is found.
  std::string on_path;
  const char* path_env = getenv("PATH");
  for (const std::string& d : util::Split(path_env ? path_env : "", ":")) {
    std::error_code ec;
    fs::path candidate = fs::path(d) / "java";
    if (!d.empty() && fs::is_regular_file(candidate, ec)) {
      on_path = fs::canonical(candidate, ec).string();
      break;
    }
  }
  if (on_path.empty()) GTEST_SKIP() << "no java on PATH";
  BuildWith(/*host_scan=*/true);
  OrderedJson scanned = Value("java.scan", "{}");
  bool found = false;
  for (const auto& j : scanned) {
    std::error_code ec;
    // Both sides are canonicalized, so a scan result reached through a symlinked PATH entry still
    // matches.
    if (fs::canonical(j["path"].get<std::string>(), ec) == on_path) {
      found = true;
      EXPECT_GE(j["major"].get<int>(), 8);
    }
  }
  EXPECT_TRUE(found) << on_path << " not in " << util::Dump(scanned);
}

TEST_F(McOps, AddJavaTakesAJdkFolderOrItsProgram) {
  jt::MakeJavaHome(JavaHome(), jt::kBanner17);
  BuildWith();
  const std::string exe = (JavaHome() / "bin" / "java").string();
  // The folder is given with surrounding spaces. The answer shows it trimmed, resolved to
  // `bin/java`, and probed for its major and version.
  OrderedJson added =
      Value("java.add", OrderedJson{{"path", "  " + JavaHome().string() + " "}}.dump());
  EXPECT_EQ(added, (OrderedJson{{"path", exe}, {"major", 17}, {"version", "17.0.2"}}));
  // Adding it again changes nothing.
  EXPECT_EQ(Value("java.add", OrderedJson{{"path", exe}}.dump()), added);
  EXPECT_EQ(Value("java.list", "{}")["scanned"], OrderedJson::array({added}));
}

TEST_F(McOps, AddJavaRefusesWhatIsNoExecutableJava) {
  // A file with a valid banner but mode 0644, so it exists yet cannot be run.
  jt::WriteFakeJava(dir_.path() / "plain" / "java", jt::kBanner17);
  fs::permissions(dir_.path() / "plain" / "java", fs::perms(0644));
  ASSERT_TRUE(util::WriteFile(dir_.path() / "notes.txt", "x"));
  BuildWith();
  struct Case {
    std::string path;
    std::string message;
  };
  const std::string probe = "无法识别该路径的 Java（java -version 执行失败）: ";
  // A non-executable file, a missing file, and a folder all get the probe error. For the folder,
  // the error names the `bin/java` it tried. A regular file that is not `java`, and an empty path,
  // get the "choose java" message instead.
  const Case cases[] = {
      {.path = (dir_.path() / "plain" / "java").string(),
       .message = probe + (dir_.path() / "plain" / "java").string()},
      {.path = (dir_.path() / "missing" / "java").string(),
       .message = probe + (dir_.path() / "missing" / "java").string()},
      // A folder without bin/java.
      {.path = dir_.path().string(), .message = probe + (dir_.path() / "bin" / "java").string()},
      {.path = (dir_.path() / "notes.txt").string(),
       .message = "请选择 java（或 Java 的安装文件夹）"},
      {.path = "", .message = "请选择 java（或 Java 的安装文件夹）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error e = Fail("java.add", OrderedJson{{"path", c.path}}.dump());
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(CodeOf(e), 400);
  }
  // None of the refused adds left anything in the scan cache.
  EXPECT_TRUE(scanner_->Cached().empty());
}

TEST_F(McOps, AddJavaIsForAPersonOnThisComputerOnly) {
  jt::MakeJavaHome(JavaHome(), jt::kBanner17);
  BuildWith();
  const std::string args = OrderedJson{{"path", JavaHome().string()}}.dump();
  // Both the LAN caller and the assistant are refused with 403, before anything is probed or
  // cached.
  Error lan = Fail("java.add", args, kLAN);
  EXPECT_EQ(lan.message(), "添加本机 Java 仅支持在本机操作");
  EXPECT_EQ(CodeOf(lan), 403);
  EXPECT_EQ(CodeOf(Fail("java.add", args, kAssistant)), 403);
  EXPECT_TRUE(scanner_->Cached().empty());
}

// One server "alpha" on Java 17 at /usr/bin/java; the scan list and the portable
// runtimes are written by each test before BuildWith.
class JavaSet : public McOps {
 protected:
  void SetUp() override {
    McOps::SetUp();
    Server("alpha");
  }
  // Leaves `list` as the last scan's list.
  void ScanList(const std::vector<java::ScannedJava>& list) {
    // Writes the same cache file the Scanner is given in `BuildWith`, so the list is read as the
    // last scan's result.
    fs::create_directories(root_ / "cache");
    ASSERT_TRUE(util::WriteFile(root_ / "cache" / "javas.json", java::EncodeScanList(list)));
  }
  // A Java home under the test folder; returns its program's path.
  std::string Home(const std::string& name, const char* banner) {
    jt::MakeJavaHome(dir_.path() / name, banner);
    return (dir_.path() / name / "bin" / "java").string();
  }
  // Lays the runtime out as `runtimes/java-<major>`, the layout reported as portable.
  std::string Portable(int major, const char* banner) {
    jt::MakeJavaHome(Runtimes() / ("java-" + std::to_string(major)), banner);
    return (Runtimes() / ("java-" + std::to_string(major)) / "bin" / "java").string();
  }
  // `Java()` reads the live instance, and `Stored()` reads its instance.json, so tests check
  // memory and disk separately.
  std::pair<int64_t, std::string> Java() {
    inst::JavaView v = Inst("alpha")->JavaSnapshot();
    return {v.JavaMajor, v.JavaPath};
  }
  // The Java as stored in instance.json.
  std::pair<int64_t, std::string> Stored() {
    auto text = util::ReadFile(root_ / "servers" / "alpha" / "instance.json");
    EXPECT_TRUE(text.ok());
    // If instance.json cannot be read, it is parsed as `{}` and yields `(0, "")`.
    Json j = Json::parse(text.ok() ? *text : "{}");
    return {j.value("javaMajor", int64_t{0}), j.value("javaPath", std::string())};
  }
  // The plan of an AI caller's proposal.
  ops::Plan Proposed(std::string_view args) {
    // An assistant call yields a proposal instead of acting. On failure, this returns an empty
    // Plan, so the field checks that follow fail.
    DoResult r = Do("instance.java.set", args, kAssistant);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    EXPECT_TRUE(r.proposal.has_value());
    return r.proposal ? r.proposal->Plan : ops::Plan{};
  }
  // The mirror offers a Java 21 runtime archive.
  void ServeRuntime21() {
    // Serves an HTML listing with a link to the archive, the archive itself, and a `.sha256.txt`
    // in "hex  name" form that holds the archive's real SHA-256.
    const std::string listing = "/Adoptium/21/jre/x64/linux/";
    const std::string name = "OpenJDK21U-jre_x64_linux_hotspot_21.0.3_9.tar.gz";
    std::string bytes = jt::ArchiveBytes(jt::RuntimeEntries("jdk-21.0.3+9-jre", jt::kBanner21));
    tuna_.Serve(listing,
                "<html><body><pre>\n<a href=\"" + name + "\">jre</a>\n</pre></body></html>\n",
                "text/html");
    tuna_.Serve(listing + name, bytes);
    tuna_.Serve(listing + name + ".sha256.txt", util::Sha256Hex(bytes) + "  " + name + "\n",
                "text/plain");
  }
};

// The scan list only knows the installed 17, yet the portable 17 is chosen, both in memory and in
// instance.json.
TEST_F(JavaSet, APortableRuntimeWinsOverAnInstalledJavaOfTheSameMajor) {
  std::string installed = Home("jdk17", jt::kBanner17);
  std::string portable = Portable(17, jt::kBanner17);
  ScanList({{.Path = installed, .Major = 17, .Version = "17.0.2"}});
  BuildWith();
  EXPECT_EQ(Value("instance.java.set", R"({"inst":"alpha","major":17})"),
            (OrderedJson{{"java", portable}}));
  EXPECT_EQ(Java(), std::make_pair(int64_t{17}, portable));
  EXPECT_EQ(Stored(), std::make_pair(int64_t{17}, portable));
}

TEST_F(JavaSet, AGivenPathMatchesTheListWithoutRegardToCaseAndSeparators) {
  std::string installed = Home("JDK17", jt::kBanner17);
  Portable(17, jt::kBanner17);
  ScanList({{.Path = installed, .Major = 17, .Version = "17.0.2"}});
  BuildWith();
  // The given path differs from the listed one in letter case, a doubled separator and a `.` part.
  // It still matches, and the answer and the stored value use the list's own spelling.
  std::string given = (dir_.path() / "jdk17").string() + "//bin/./JAVA";
  EXPECT_EQ(Value("instance.java.set",
                  OrderedJson{{"inst", "alpha"}, {"major", 17}, {"path", given}}.dump()),
            (OrderedJson{{"java", installed}}));
  EXPECT_EQ(Java(), std::make_pair(int64_t{17}, installed));
}

TEST_F(JavaSet, APathOfAnotherMajorIsRefusedInPreviewAndRun) {
  std::string j21 = Home("jdk21", jt::kBanner21);
  ScanList({{.Path = j21, .Major = 21, .Version = "21"}});
  BuildWith();
  // A 21 offered as 17 is refused with the same 400 for both UI and assistant, so no proposal is
  // made, no task starts, and the Java stays unchanged.
  const std::string args = OrderedJson{{"inst", "alpha"}, {"major", 17}, {"path", j21}}.dump();
  for (const Caller& c : {kUI, kAssistant}) {
    SCOPED_TRACE(c.Source);
    Error e = Fail("instance.java.set", args, c);
    EXPECT_EQ(e.message(), j21 + " 不是已知的 Java 17（见 java.list）");
    EXPECT_EQ(CodeOf(e), 400);
  }
  EXPECT_EQ(Java(), std::make_pair(int64_t{17}, std::string("/usr/bin/java")));
  EXPECT_TRUE(mgr_->Tasks().List().empty());
}

TEST_F(JavaSet, MajorOutsideEightToThirtyAndUnknownServersAreRefused) {
  BuildWith();
  // Majors 7 and 31 fall outside 8..30, and a missing major is refused with the same 400.
  for (const char* args :
       {R"({"inst":"alpha","major":7})", R"({"inst":"alpha","major":31})", R"({"inst":"alpha"})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(CodeOf(Fail("instance.java.set", args)), 400);
  }
  // An unknown server is 404, not 400.
  Error unknown = Fail("instance.java.set", R"({"inst":"nope","major":17})");
  EXPECT_EQ(unknown.message(), "服务器「nope」不存在");
  EXPECT_EQ(CodeOf(unknown), 404);
}

TEST_F(JavaSet, ARuntimeWhoseFileIsGoneIsSkipped) {
  std::string gone = Home("a-jdk17", jt::kBanner17);
  std::string kept = Home("b-jdk17", jt::kBanner17);
  // The first entry's program is deleted before `BuildWith`, so choosing by major skips it and
  // takes the second.
  ScanList({{.Path = gone, .Major = 17, .Version = "17.0.2"},
            {.Path = kept, .Major = 17, .Version = "17.0.1"}});
  fs::remove(gone);
  BuildWith();
  EXPECT_EQ(Value("instance.java.set", R"({"inst":"alpha","major":17})"),
            (OrderedJson{{"java", kept}}));
  // Asked for by name, the vanished one is no known Java.
  EXPECT_EQ(CodeOf(Fail("instance.java.set",
                        OrderedJson{{"inst", "alpha"}, {"major", 17}, {"path", gone}}.dump())),
            400);
}

TEST_F(JavaSet, PreviewShowsTheSwitchAndKeepsTheCurrentJavaAsFact) {
  std::string j17 = Home("jdk17", jt::kBanner17);
  ScanList({{.Path = j17, .Major = 17, .Version = "17.0.2"}});
  BuildWith();
  // The Pre facts record the current Java path as it was when proposed.
  ops::Plan known = Proposed(R"({"inst":"alpha","major":17})");
  EXPECT_EQ(known.Summary, "把「alpha」换成 Java 17（下次启动生效）");
  ASSERT_EQ(known.Changes.size(), 1u);
  EXPECT_EQ(known.Changes[0].What, "Java");
  EXPECT_EQ(known.Changes[0].Before, "Java 17（/usr/bin/java）");
  EXPECT_EQ(known.Changes[0].After, "Java 17（" + j17 + "）");
  EXPECT_EQ(known.Warning, "");
  EXPECT_EQ(known.Pre, (ops::Facts{{"Java", "/usr/bin/java"}}));

  // With no 21 known, the After text announces a background download of a portable runtime instead
  // of a path.
  ops::Plan missing = Proposed(R"({"inst":"alpha","major":21})");
  ASSERT_EQ(missing.Changes.size(), 1u);
  EXPECT_EQ(missing.Changes[0].After, "Java 21（本机没有，先在后台下载便携版，约 50 MB）");
  // Nothing changed by proposing.
  EXPECT_EQ(Java(), std::make_pair(int64_t{17}, std::string("/usr/bin/java")));
}

TEST_F(JavaSet, AMissingMajorIsDownloadedByAJavaTask) {
  // The runtime must be served before the switch, because the switch answers with a task id
  // instead of a path and downloads in that task.
  ServeRuntime21();
  BuildWith();
  OrderedJson got = Value("instance.java.set", R"({"inst":"alpha","major":21})");
  ASSERT_TRUE(got.contains("taskId")) << util::Dump(got);
  tasks::Snapshot t = WaitTask(got["taskId"]);
  const std::string exe = (Runtimes() / "java-21" / "bin" / "java").string();
  EXPECT_TRUE(t.ended);
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.result, "alpha");
  EXPECT_EQ(t.kind, "java");
  EXPECT_EQ(t.title, "为「alpha」准备 Java 21");
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].name, "准备 Java 运行时");
  EXPECT_EQ(t.steps[1].name, "换上新的 Java");
  EXPECT_EQ(t.steps[0].status, tasks::kDone);
  EXPECT_EQ(t.steps[1].status, tasks::kDone);
  ASSERT_FALSE(t.log.empty());
  EXPECT_EQ(t.log.back(), "已换成 Java 21：" + exe + "（下次启动生效）");
  EXPECT_EQ(Java(), std::make_pair(int64_t{21}, exe));
  EXPECT_EQ(Stored(), std::make_pair(int64_t{21}, exe));
  // The runtime is now known: a second switch needs no task.
  EXPECT_EQ(Value("instance.java.set", R"({"inst":"alpha","major":21})"),
            (OrderedJson{{"java", exe}}));
}

// Nothing is served on the Java mirrors, so the call itself succeeds with a task id, but the task
// ends with its first step in error and its second step never run.
TEST_F(JavaSet, AFailedDownloadFailsOnlyTheTask) {
  BuildWith();
  OrderedJson got = Value("instance.java.set", R"({"inst":"alpha","major":21})");
  ASSERT_TRUE(got.contains("taskId")) << util::Dump(got);
  tasks::Snapshot t = WaitTask(got["taskId"]);
  EXPECT_TRUE(t.ended);
  EXPECT_TRUE(t.error.starts_with("Java 21 全部下载源均失败")) << t.error;
  ASSERT_EQ(t.steps.size(), 2u);
  EXPECT_EQ(t.steps[0].status, tasks::kError);
  EXPECT_EQ(t.steps[1].status, tasks::kPending);
  // A failed download leaves the server's Java as it was.
  EXPECT_EQ(Java(), std::make_pair(int64_t{17}, std::string("/usr/bin/java")));
}

// A running server gets a warning in the proposal, but the switch still applies right away, and
// the server stays running. The server is killed at the end so the test leaves nothing running.
TEST_F(JavaSet, ARunningServerGetsTheWarningAndStillSwitches) {
  FakeServer("beta");
  std::string j17 = Home("jdk17", jt::kBanner17);
  ScanList({{.Path = j17, .Major = 17, .Version = "17.0.2"}});
  BuildWith();
  ASSERT_TRUE(Do("instance.start", R"({"inst":"beta"})").ok());
  ASSERT_TRUE(WaitState("beta", "running"));
  const std::string args = R"({"inst":"beta","major":17})";
  EXPECT_EQ(Proposed(args).Warning, "服务器正在运行：换了 Java 要重启才生效");
  EXPECT_EQ(Value("instance.java.set", args), (OrderedJson{{"java", j17}}));
  EXPECT_EQ(Inst("beta")->JavaSnapshot().JavaPath, j17);
  EXPECT_EQ(Inst("beta")->Status(), "running");
  ASSERT_TRUE(Do("instance.kill", R"({"inst":"beta"})").ok());
  EXPECT_TRUE(WaitState("beta", "stopped"));
}

}  // namespace
}  // namespace th::ops::catalog
