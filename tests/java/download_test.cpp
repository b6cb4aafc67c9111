/*
 * Tests Downloader::Ensure end to end against fake HTTP servers, one for each outside role: a
 * directory-listing mirror, an assets API, and a per-file runtime list with its mirror and
 * official hosts. EnsureTest builds those fakes and a temporary data root. Its Options points
 * every endpoint at a fake, and Run calls Ensure while recording log lines and the last progress
 * count. Each test first serves the documents and archives it needs, then builds a Downloader. It
 * then checks the returned java path, the log, the error text with one line per failed source, and
 * how many requests each fake received. MojangTest makes the first two sources fail in SetUp, so
 * only the per-file source can succeed.
 */
#include "java/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "java/fixture.h"
#include "java/probe.h"
#include "mcsrc/sources.h"
#include "support/fake_http.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;

// kListing is the mirror folder Ensure lists for a Linux x64 JRE of major 21, kArchive is the
// entry it should pick there, and kAssets is the API path queried once per image type.
constexpr const char* kListing = "/Adoptium/21/jre/x64/linux/";
constexpr const char* kArchive = "OpenJDK21U-jre_x64_linux_hotspot_21.0.3_9.tar.gz";
constexpr const char* kAssets = "/v3/assets/latest/21/hotspot";

// Besides kArchive, the page holds entries that must be passed over: a parent link, an older
// 21.0.1 JRE, a JDK, the checksum file itself and a Windows zip. That leaves kArchive as the last
// JRE tar.gz for this platform.
std::string ListingPage() {
  return std::string(
      "<html><body><pre>\n"
      "<a href=\"../\">../</a>\n"
      "<a href=\"OpenJDK21U-jre_x64_linux_hotspot_21.0.1_12.tar.gz\">old</a>\n"
      "<a href=\"OpenJDK21U-jdk_x64_linux_hotspot_21.0.3_9.tar.gz\">jdk</a>\n"
      "<a href=\"OpenJDK21U-jre_x64_linux_hotspot_21.0.3_9.tar.gz\">new</a>\n"
      "<a href=\"OpenJDK21U-jre_x64_linux_hotspot_21.0.3_9.tar.gz.sha256.txt\">sum</a>\n"
      "<a href=\"OpenJDK21U-jre_x64_windows_hotspot_21.0.3_9.zip\">zip</a>\n"
      "</pre></body></html>\n");
}

// One fake per outside role, a data root with its runtimes and archive folders, and a
// Downloader over them.
class EnsureTest : public ::testing::Test {
 protected:
  // sources_ is built in the initializer list from SourcesOptions, which reads tmp_ and the fakes'
  // base URLs. This works because those members are declared before sources_ and are therefore
  // already constructed.
  EnsureTest() : sources_(SourcesOptions()) {}

  // Every Sources endpoint gets its own fake, so the per-fake request counts show which host was
  // asked. The source callback returns "auto" on each call.
  mcsrc::Sources::Options SourcesOptions() {
    mcsrc::Sources::Options o;
    o.endpoints.version_service = meta_.base();
    o.endpoints.file_host = files_.base();
    o.endpoints.old_meta_host = old_meta_.base();
    o.endpoints.download_host = download_.base();
    o.endpoints.mirror = mirror_.base();
    o.cache_dir = tmp_.str();
    o.source = [] { return std::string("auto"); };
    return o;
  }

  // Runtimes go under <tmp>/runtimes and archives under <tmp>/cache/java, the paths the tests
  // inspect. The platform defaults to Linux x64, which decides the listing path and the API's os
  // and architecture parameters.
  Downloader::Options Options(JavaPlatform platform = LinuxX64()) {
    Downloader::Options o;
    o.endpoints.adoptium_mirror = tuna_.base();
    o.endpoints.adoptium_api = api_.base();
    o.sources = &sources_;
    o.runtimes_dir = (tmp_.path() / "runtimes").string();
    o.archive_dir = (tmp_.path() / "cache" / "java").string();
    o.platform = std::move(platform);
    o.min_archive_size = 0;
    o.pause_unit = 1ms;
    o.idle_limit = 3000ms;
    return o;
  }

  // Passes an empty first argument to Ensure and appends each log line to log_. Only the latest
  // done count is kept in last_progress_, so tests compare the final value with the total byte
  // size.
  Result<std::string> Run(Downloader& d, int major = 21) {
    return d.Ensure(
        {}, major, [this](std::string_view line) { log_.emplace_back(line); },
        [this](int64_t done, int64_t) { last_progress_ = done; });
  }

  // The mirror offers `entries` as its newest JRE archive, with its checksum file
  // unless `checksum` is false.
  std::string ServeMirror(const std::vector<test::Entry>& entries, bool checksum = true) {
    // The checksum file follows the sha256sum layout: the hex digest, two spaces, then the file
    // name.
    std::string bytes = test::ArchiveBytes(entries);
    tuna_.Serve(kListing, ListingPage(), "text/html");
    tuna_.Serve(std::string(kListing) + kArchive, bytes);
    if (checksum) {
      tuna_.Serve(std::string(kListing) + kArchive + ".sha256.txt",
                  util::Sha256Hex(bytes) + "  " + kArchive + "\n", "text/plain");
    }
    return bytes;
  }

  // The API answers each image type with the given assets document.
  void ServeApi(std::string jre, std::string jdk) {
    // Any image_type other than "jdk", including a missing parameter, gets the jre document.
    api_.Handle("GET", kAssets, [jre, jdk](const RecordedRequest& r) {
      auto it = r.params.find("image_type");
      bool is_jdk = it != r.params.end() && it->second == "jdk";
      return Reply{.body = is_jdk ? jdk : jre, .content_type = "application/json"};
    });
  }

  // Builds one asset object shaped binary.package.{link, checksum, name}; tests join several of
  // them into a JSON array.
  std::string Asset(const std::string& name, const std::string& link, const std::string& sha) {
    return R"({"binary":{"package":{"link":")" + link + R"(","checksum":")" + sha +
           R"(","name":")" + name + R"("}}})";
  }

  fs::path runtimes() const { return tmp_.path() / "runtimes"; }

  testsupport::ScopedTempDir tmp_;
  FakeHttp tuna_, api_, meta_, files_, old_meta_, download_, mirror_;
  mcsrc::Sources sources_;
  std::vector<std::string> log_;
  std::atomic<int64_t> last_progress_{-1};
};

TEST_F(EnsureTest, ReturnsAPresentRuntimeWithoutLogging) {
  // A runtime already present under runtimes/java-17 is returned as is, with no log line and no
  // request to the mirror.
  test::MakeJavaHome(runtimes() / "java-17", test::kBanner17);
  Downloader d(Options());
  auto got = Run(d, 17);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (runtimes() / "java-17/bin/java").string());
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(tuna_.Count(""), 0u);
}

TEST_F(EnsureTest, InstallsTheMirrorsLastJreArchive) {
  std::string bytes = ServeMirror(test::RuntimeEntries("jdk-21.0.3+9-jre", test::kBanner21));
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_TRUE(got.ok()) << got.error().message();

  EXPECT_EQ(*got, (runtimes() / "java-21/bin/java").string());
  // Running the installed script through probeJava shows it kept its executable bit and reports
  // major 21.
  ProbeResult probe = probeJava(*got, 5000ms);
  EXPECT_TRUE(probe.ok);
  EXPECT_EQ(probe.major, 21);
  EXPECT_EQ(log_, (std::vector<std::string>{"需要 Java 21，开始下载便携式运行时（不影响系统环境）",
                                            std::string("从清华镜像下载 ") + kArchive}));
  // The final progress report equals the whole archive's byte count.
  EXPECT_EQ(last_progress_.load(), int64_t(bytes.size()));
  // The archive stays in the cache; no staging folder is left; the API was not asked.
  EXPECT_EQ(test::ReadAll(tmp_.path() / "cache/java" / kArchive), bytes);
  EXPECT_FALSE(fs::exists(runtimes() / "java-21.unpack"));
  EXPECT_EQ(api_.Count(""), 0u);
  // The installed list holds exactly one entry, major 21 at the returned path.
  EXPECT_EQ(d.runtimes().Installed(), (std::vector<Info>{{.Major = 21, .Path = *got}}));
}

TEST_F(EnsureTest, FallsToTheApiWhenTheMirrorGivesNoChecksum) {
  // Without a checksum file the mirror is abandoned before its archive is fetched. The API's JRE
  // answer offers only a Windows zip and a Linux tar.gz with an empty link, so Ensure goes on to
  // the JDK query and installs that archive.
  ServeMirror(test::RuntimeEntries("jdk-21-jre", test::kBanner21), /*checksum=*/false);
  std::string jdk = test::ArchiveBytes(test::RuntimeEntries("jdk-21.0.3+9", test::kBanner21));
  api_.Serve("/jdk.tar.gz", jdk);
  const std::string name = "OpenJDK21U-jdk_x64_linux_hotspot_21.0.3_9.tar.gz";
  // No JRE build for this platform: a zip and an empty link only.
  ServeApi("[" + Asset("OpenJDK21U-jre_x64_windows.zip", api_.URL("/x.zip"), "ab") + "," +
               Asset("OpenJDK21U-jre_x64_linux.tar.gz", "", "ab") + "]",
           "[" + Asset(name, api_.URL("/jdk.tar.gz"), util::Sha256Hex(jdk)) + "]");
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(test::ReadAll(runtimes() / "java-21/release"), "JAVA_VERSION=\"21.0.3\"\n");

  EXPECT_EQ(log_,
            (std::vector<std::string>{"需要 Java 21，开始下载便携式运行时（不影响系统环境）",
                                      std::string("清华 TUNA 镜像不可用（镜像没有提供 ") +
                                          kArchive + " 的 SHA-256 校验文件），切换 Adoptium 官方源",
                                      "从 Adoptium 官方源下载 " + name}));
  // The unchecked archive was never fetched.
  EXPECT_EQ(tuna_.Count("", std::string(kListing) + kArchive), 0u);
  // Every assets request must carry linux, x64 and eclipse, and the image types must be asked in
  // the order jre, then jdk.
  std::vector<std::string> images;
  for (const RecordedRequest& r : api_.Requests()) {
    if (r.path != kAssets) continue;
    EXPECT_EQ(r.params.find("os")->second, "linux");
    EXPECT_EQ(r.params.find("architecture")->second, "x64");
    EXPECT_EQ(r.params.find("vendor")->second, "eclipse");
    images.push_back(r.params.find("image_type")->second);
  }
  EXPECT_EQ(images, (std::vector<std::string>{"jre", "jdk"}));
}

TEST_F(EnsureTest, ReportsEverySourceOnItsOwnLine) {
  // Each source fails in its own way: the listing holds only a zip, the API returns empty arrays
  // for both image types, and the runtime list has no linux key. The error joins one line per
  // source, and the log announces each switch.
  tuna_.Serve(kListing, "<a href=\"OpenJDK21U-jre_x64_linux.zip\">zip</a>", "text/html");
  ServeApi("[]", "[]");
  mirror_.Serve(std::string(kMojangRuntimeList), R"({"windows-x64":{}})", "application/json");
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Java 21 全部下载源均失败: 清华镜像: 这个镜像里没有 Java 21 的运行时压缩包\n"
            "Adoptium: Adoptium 没有 Java 21 的 Linux 64 位版本\n"
            "Mojang 运行时: Mojang 的 Java 下载列表里没有 Linux 64 位（linux）");
  EXPECT_EQ(
      log_,
      (std::vector<std::string>{
          "需要 Java 21，开始下载便携式运行时（不影响系统环境）",
          "清华 TUNA 镜像不可用（这个镜像里没有 Java 21 的运行时压缩包），切换 Adoptium 官方源",
          "Adoptium 官方源失败（Adoptium 没有 Java 21 的 Linux 64 位版本），切换 Mojang "
          "官方运行时（BMCLAPI 镜像）"}));
  // The runtime list was taken from the mirror first.
  EXPECT_EQ(old_meta_.Count(""), 0u);
}

TEST_F(EnsureTest, TellsAnUnreachableAdoptiumFromOneWithoutTheBuild) {
  mirror_.Serve(std::string(kMojangRuntimeList), R"({"windows-x64":{}})", "application/json");
  // Nothing listens at the API's address: nobody could be asked.
  Downloader::Options o = Options();
  // FreePort supplies a local port with nothing listening, so the API request fails at connection
  // time.
  o.endpoints.adoptium_api = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Downloader offline(o);
  auto got = Run(offline);
  ASSERT_FALSE(got.ok());
  // The error has three lines: mirror, API, runtime list. Only the API line is checked, by prefix,
  // because the unreachable wording ends with the transport error text.
  std::vector<std::string> lines = util::Split(got.error().message(), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      lines[1].starts_with("Adoptium: 连不上 Adoptium，问不到有没有 Java 21 的 Linux 64 位版本: "))
      << lines[1];
  // A server error is no answer either; "not found" is one.
  struct Case {
    int status;
    std::string line;
  };
  // A 503 must read as "could not ask", like the refused connection, while a 404 reads as "no such
  // build". Each case uses a fresh Downloader after changing the fake's status for kAssets.
  for (const Case& c :
       {Case{503, "Adoptium: 连不上 Adoptium，问不到有没有 Java 21 的 Linux 64 位版本: "},
        Case{404, "Adoptium: Adoptium 没有 Java 21 的 Linux 64 位版本"}}) {
    SCOPED_TRACE(c.status);
    api_.Status(kAssets, c.status);
    Downloader d(Options());
    auto r = Run(d);
    ASSERT_FALSE(r.ok());
    lines = util::Split(r.error().message(), "\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[1].starts_with(c.line)) << lines[1];
  }
}

TEST_F(EnsureTest, KeepsTheWindowsWording) {
  ServeApi("[]", "[]");
  mirror_.Serve(std::string(kMojangRuntimeList), R"({"linux":{}})", "application/json");
  // The Windows platform changes the listing path to .../windows/, the API os parameter, and the
  // wording. The runtime list offers only linux, so windows-x64 is missing there.
  Downloader d(Options(WindowsX64()));
  auto got = Run(d);
  ASSERT_FALSE(got.ok());
  std::vector<std::string> lines = util::Split(got.error().message(), "\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Adoptium: Adoptium 没有 Java 21 的 Windows 64 位版本");
  EXPECT_EQ(lines[2], "Mojang 运行时: Mojang 的 Java 下载列表里没有 Windows 64 位（windows-x64）");
  EXPECT_GE(tuna_.Count("", "/Adoptium/21/jre/x64/windows/"), 1u);
  for (const RecordedRequest& r : api_.Requests())
    EXPECT_EQ(r.params.find("os")->second, "windows");
}

// The mirror's checksum file is 64 zeros and the API's checksum is 64 'a's, so neither matches the
// served bytes.
TEST_F(EnsureTest, ChecksumMismatchesFailEachSource) {
  std::string bytes = test::ArchiveBytes(test::RuntimeEntries("jdk-21-jre", test::kBanner21));
  tuna_.Serve(kListing, ListingPage(), "text/html");
  tuna_.Serve(std::string(kListing) + kArchive, bytes);
  tuna_.Serve(std::string(kListing) + kArchive + ".sha256.txt", std::string(64, '0'));
  api_.Serve("/jre.tar.gz", bytes);
  ServeApi("[" + Asset("jre.tar.gz", api_.URL("/jre.tar.gz"), std::string(64, 'a')) + "]", "[]");
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_FALSE(got.ok());
  std::vector<std::string> lines = util::Split(got.error().message(), "\n");
  ASSERT_EQ(lines.size(), 3u) << got.error().message();
  // rfind with position 0 returning 0 is a prefix test.
  EXPECT_EQ(lines[0].rfind("Java 21 全部下载源均失败: 清华镜像: ", 0), 0u);
  EXPECT_NE(lines[0].find(dl::ErrChecksum.message()), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("Adoptium: ", 0), 0u);
  EXPECT_NE(lines[1].find(dl::ErrChecksum.message()), std::string::npos) << lines[1];
  // AnyFailure searches the combined error for a nested checksum failure, beyond the message text.
  EXPECT_TRUE(dl::AnyFailure(got.error(), [](const Error& e) { return e.Is(dl::ErrChecksum); }));
  // The JDK was not tried after the JRE's download failed.
  EXPECT_EQ(api_.Count("", kAssets), 1u);
  // No runtime folder is installed, and the rejected archive is not left in the cache.
  EXPECT_FALSE(fs::exists(runtimes() / "java-21"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "cache/java" / kArchive));
}

TEST_F(EnsureTest, RefusesAnArchiveLeadingOutside) {
  std::vector<test::Entry> entries = test::RuntimeEntries("jdk-21-jre", test::kBanner21);
  // The "../evil.txt" entry makes the mirror's extraction fail. With the API empty, the error's
  // first line names that path.
  entries.push_back({.name = "../evil.txt", .content = "x"});
  ServeMirror(entries);
  ServeApi("[]", "[]");
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(util::Split(got.error().message(), "\n")[0],
            "Java 21 全部下载源均失败: 清华镜像: tar.gz 内含非法路径: ../evil.txt");
  EXPECT_FALSE(fs::exists(runtimes() / "evil.txt"));
  EXPECT_FALSE(fs::exists(runtimes() / "java-21"));
  EXPECT_FALSE(fs::exists(runtimes() / "java-21.unpack"));
}

TEST_F(EnsureTest, AnArchiveWithTwoTopFoldersFailsAfterUnpacking) {
  // A second top folder stops the strip, so bin/java lands under java-21/jdk-21-jre. The check for
  // java-21/bin/java then fails, the unpacked folder stays, and no further source is tried.
  std::vector<test::Entry> entries = test::RuntimeEntries("jdk-21-jre", test::kBanner21);
  entries.push_back({.name = "second/readme", .content = "x"});
  ServeMirror(entries);
  Downloader d(Options());
  auto got = Run(d);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Java 21 部署后未找到 bin/java");
  EXPECT_TRUE(fs::exists(runtimes() / "java-21/jdk-21-jre/bin/java"));
  EXPECT_EQ(api_.Count(""), 0u);
}

TEST_F(EnsureTest, SimultaneousCallsDownloadOnce) {
  ServeMirror(test::RuntimeEntries("jdk-21-jre", test::kBanner21));
  Downloader d(Options());
  Downloader other(Options());  // another instance shares the process-wide lock
  // Both results start as errors, so a thread that never assigned would fail the assertions.
  Result<std::string> a = Error("unset"), b = Error("unset");
  {
    // The jthreads join when the block ends, so both Ensure calls have finished before the checks.
    // A single archive request shows only one of them downloaded.
    std::jthread t1([&] { a = d.Ensure({}, 21, nullptr, nullptr); });
    std::jthread t2([&] { b = other.Ensure({}, 21, nullptr, nullptr); });
  }
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(tuna_.Count("", std::string(kListing) + kArchive), 1u);
}

// The game maker's runtime: a list, a manifest and one download per file.
class MojangTest : public EnsureTest {
 protected:
  void SetUp() override {
    // Listing 404 and empty API answers make Ensure reach the per-file source.
    tuna_.Status(kListing, 404);
    ServeApi("[]", "[]");
  }

  // Serves the list, the manifest and the files on `host` (the mirror or the official
  // hosts); URLs inside the documents always name the official hosts.
  void ServeRuntime(FakeHttp& list_host, FakeHttp& file_host, const std::string& manifest) {
    // Only delta's manifest URL points at a served path; alpha's and gamma's name a host no fake
    // serves. Success therefore shows delta's entry, version 17.0.8, was picked. The URLs name
    // old_meta_ and files_, and the documents are served wherever the test says.
    const std::string list = R"({
      "linux": {
        "java-runtime-alpha": [{"manifest": {"url": "http://unused/alpha.json"},
                                "version": {"name": "16.0.1.9.1"}}],
        "java-runtime-gamma": [{"manifest": {"url": "http://unused/old.json"},
                                "version": {"name": "17.0.15"}}],
        "java-runtime-delta": [{"manifest": {"url": ")" +
                             old_meta_.URL("/v1/packages/abc/manifest.json") + R"("},
                                "version": {"name": "17.0.8"}}]
      },
      "windows-x64": {}
    })";
    list_host.Serve(std::string(kMojangRuntimeList), list, "application/json");
    list_host.Serve("/v1/packages/abc/manifest.json", manifest, "application/json");
    file_host.Serve("/v1/objects/java", java_);
    file_host.Serve("/v1/objects/modules", modules_);
  }

  // Lists a directory, an executable bin/java, a plain lib/modules (each with its SHA-1 and size)
  // and a link entry whose target is "../../x". extra is spliced into the files object, so it must
  // begin with a comma.
  std::string Manifest(const std::string& extra = "") {
    return R"({"files": {
      "bin": {"type": "directory"},
      "bin/java": {"type": "file", "executable": true, "downloads": {"raw": {"url": ")" +
           files_.URL("/v1/objects/java") + R"(", "sha1": ")" +
           util::HashHex(util::Digest::kSHA1, java_) + R"(", "size": )" +
           std::to_string(java_.size()) + R"(}}},
      "lib/modules": {"type": "file", "downloads": {"raw": {"url": ")" +
           files_.URL("/v1/objects/modules") + R"(", "sha1": ")" +
           util::HashHex(util::Digest::kSHA1, modules_) + R"(", "size": )" +
           std::to_string(modules_.size()) + R"(}}},
      "legal/LICENSE": {"type": "link", "target": "../../x"})" +
           extra + "}}";
  }

  // java_ is a shell script printing a 17.0.8 banner to stderr, which the probe reads as major 17.
  const std::string java_ = "#!/bin/sh\ncat >&2 <<'B'\nopenjdk version \"17.0.8\"\nB\n";
  const std::string modules_ = std::string(5000, 'm');
};

TEST_F(MojangTest, DownloadsTheGreatestVersionFromTheMirrorFirst) {
  ServeRuntime(mirror_, mirror_, Manifest());
  Downloader d(Options());
  auto got = Run(d, 17);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, (runtimes() / "java-17/bin/java").string());
  EXPECT_EQ(probeJava(*got, 5000ms).major, 17);
  EXPECT_EQ(test::ReadAll(runtimes() / "java-17/lib/modules"), modules_);
  struct stat st;
  ASSERT_EQ(::stat((runtimes() / "java-17/lib/modules").c_str(), &st), 0);
  // lib/modules has no execute bit because its manifest entry is not marked executable.
  EXPECT_EQ(st.st_mode & 0111, 0u);
  // The link entry produced no legal folder.
  EXPECT_FALSE(fs::exists(runtimes() / "java-17/legal"));
  // Progress ends at the sum of both file sizes, 5000 plus the script length.
  EXPECT_EQ(last_progress_.load(), int64_t(java_.size() + modules_.size()));
  EXPECT_EQ(log_.back(), "使用 Mojang 官方运行时 17.0.8（逐文件下载）");
  // The documents name old_meta_ and files_ URLs, yet those fakes got no request, so every fetch
  // went to the mirror.
  EXPECT_EQ(old_meta_.Count("") + files_.Count(""), 0u);
  // The per-file staging folder java-17.files is gone after a successful install.
  EXPECT_FALSE(fs::exists(runtimes() / "java-17.files"));
}

// At the system's task limit the runtime's files are fetched one by one on the caller's
// thread, and the runtime is installed whole.
TEST_F(MojangTest, AtTheThreadLimitTheFilesComeOnTheCallersThread) {
  ServeRuntime(mirror_, mirror_, Manifest());
  Downloader d(Options());
  // refused() being above zero afterwards confirms that thread starts really were refused during
  // Ensure.
  util::ThreadStartFailure failure(0);
  auto got = Run(d, 17);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_GT(failure.refused(), 0);
  EXPECT_EQ(test::ReadAll(runtimes() / "java-17/bin/java"), java_);
  EXPECT_EQ(test::ReadAll(runtimes() / "java-17/lib/modules"), modules_);
}

TEST_F(MojangTest, FallsBackToTheOfficialHosts) {
  ServeRuntime(old_meta_, files_, Manifest());
  Downloader d(Options());
  auto got = Run(d, 17);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Each file is asked of the mirror first and then fetched exactly once from the official file
  // host.
  EXPECT_EQ(files_.Count("", "/v1/objects/java"), 1u);
  EXPECT_GE(mirror_.Count("", "/v1/objects/java"), 1u);  // asked first
}

TEST_F(MojangTest, FailsOnAPathOutsideOrABadFile) {
  struct Case {
    const char* name;
    std::string extra;
    std::string last_line;
  };
  // Two broken manifests: one adds a directory path that climbs out of the root, the other a file
  // with a URL but no sha1. Each fails with a last error line naming the entry, and nothing is
  // installed.
  const std::vector<Case> cases = {
      {.name = "outside",
       .extra = R"(, "../../evil": {"type": "directory"})",
       .last_line = "Mojang 运行时: Mojang 运行时清单含非法路径: ../../evil"},
      {.name = "no-sha1",
       .extra = R"(, "lib/x": {"type": "file", "downloads": {"raw": {"url": "http://x/y"}}})",
       .last_line = "Mojang 运行时: Mojang 运行时文件 lib/x 没有 SHA-1 校验值"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRuntime(mirror_, mirror_, Manifest(c.extra));
    Downloader d(Options());
    auto got = Run(d, 17);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(util::Split(got.error().message(), "\n").back(), c.last_line);
    EXPECT_FALSE(fs::exists(runtimes() / "java-17"));
  }
}

TEST_F(MojangTest, AFileWithTheWrongChecksumFailsTheSource) {
  ServeRuntime(mirror_, mirror_, Manifest());
  // Both hosts serve the same wrong bytes, so every attempt at lib/modules fails its SHA-1. The
  // check accepts the failure either as a nested error or as text in the message.
  mirror_.Serve("/v1/objects/modules", "tampered");
  files_.Serve("/v1/objects/modules", "tampered");
  Downloader d(Options());
  auto got = Run(d, 17);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(dl::AnyFailure(got.error(), [](const Error& e) { return e.Is(dl::ErrChecksum); }) ||
              got.error().message().find(dl::ErrChecksum.message()) != std::string::npos)
      << got.error().message();
  EXPECT_FALSE(d.runtimes().IsInstalled(17));
  // The good files stay in the staging folder for the next attempt.
  EXPECT_TRUE(fs::exists(runtimes() / "java-17.files/bin/java"));
}

}  // namespace
}  // namespace th::java
