/*
 * Tests Scanner. Scanner takes candidate java programs from CandidateSources, probes each within a
 * limit, and keeps the list it finds, saved as JSON in the cache file. The ScanTest fixture builds
 * a fake computer under a temporary folder and hands it over through the candidates callback. It
 * replaces ensure with a stub that records each major asked for. The tests cover listing each
 * program once through links, the sort order, scanning when thread starts are refused, the saved
 * file's text and mode, decoding, the sweep of leftover temporaries, manual additions, picking a
 * java by major, and reading the host environment.
 */
#include "java/scan.h"

#include <gtest/gtest.h>

#include "java/fixture.h"
#include "java/version.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"
#include "util/thread_start.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms;

// A computer of fake Javas: JAVA_HOME, PATH and vendor folders under a temporary
// folder, with the scan list file and the portable runtimes beside them.
class ScanTest : public ::testing::Test {
 protected:
  ScanTest() {
    sources_.java_home = (root() / "home17").string();
    test::MakeJavaHome(root() / "home17", test::kBanner17);
    // PATH reaches the same Java through a link, and a second one directly.
    fs::create_directories(root() / "pathbin");
    // A link to home17's program, so the same java is met through JAVA_HOME and again through
    // PATH.
    fs::create_symlink(root() / "home17" / "bin" / "java", root() / "pathbin" / "java");
    test::MakeJavaHome(root() / "other8", test::kBanner8);
    // The missing folder and the empty entry add nothing to the expected list.
    sources_.path_dirs = {(root() / "pathbin").string(), (root() / "other8" / "bin").string(),
                          (root() / "nowhere").string(), ""};
    // A vendor folder as /usr/lib/jvm is: real folders and a link to one of them.
    fs::path jvm = root() / "jvm";
    test::MakeJavaHome(jvm / "java-21-openjdk", test::kBanner21);
    // A second folder with an identical banner but its own program. Both must be listed, because
    // only the same program is merged.
    test::MakeJavaHome(jvm / "a-java-21-copy", test::kBanner21);
    test::MakeJavaHome(jvm / "semeru-11", test::kBannerOpenJ9);
    // default-java is a link to java-21-openjdk and must not give a third major-21 entry.
    fs::create_directory_symlink(jvm / "java-21-openjdk", jvm / "default-java");
    // broken prints no version, failing exits with 2, hanging never ends and empty has no program.
    // None of the four may appear in the scan.
    test::MakeJavaHome(jvm / "broken", "garbage\n");
    test::WriteFakeJava(jvm / "failing" / "bin" / "java", test::kBanner17, 2);
    test::WriteHangingJava(jvm / "hanging" / "bin" / "java", root() / "hang.pid");
    fs::create_directories(jvm / "empty");
    // missing-jdks does not exist.
    sources_.vendor_dirs = {jvm.string(), (root() / "missing-jdks").string()};
    // The game launcher's runtime layout.
    test::MakeJavaHome(root() / "mc" / "java-runtime-gamma" / "linux" / "java-runtime-gamma",
                       test::kBanner17);
    sources_.launcher_runtime_dirs = {(root() / "mc").string()};
    // A portable runtime of our own, reached through PATH: never listed.
    test::MakeJavaHome(root() / "runtimes" / "java-25", "openjdk version \"25\"\n");
    // This runtime sits inside runtimes_dir, set in Options. The expected scan leaves it out even
    // though PATH reaches it.
    sources_.path_dirs.push_back((root() / "runtimes" / "java-25" / "bin").string());
  }

  Scanner::Options Options() {
    Scanner::Options o;
    o.cache_file = (root() / "javas.json").string();
    o.runtimes_dir = (root() / "runtimes").string();
    o.platform = LinuxX64();
    // sources_ is read on each call, so a test that changes sources_ after it builds the scanner
    // affects the next Scan.
    o.candidates = [this] { return sources_; };
    // Keeps the hanging vendor java from holding up each scan for long.
    o.probe_limit = 1500ms;
    // Records the major and returns "/portable/java-<major>", so 8 gives "/portable/java-8". It
    // logs "ensure" only when a log function is passed.
    o.ensure = [this](std::stop_token, int major, const LogFunc& log, const dl::Progress&) {
      ensured_.push_back(major);
      if (log) log("ensure");
      return Result<std::string>(std::string("/portable/java-") + std::to_string(major));
    };
    return o;
  }

  fs::path root() const { return tmp_.path(); }

  testsupport::ScopedTempDir tmp_;
  CandidateSources sources_;
  std::vector<int> ensured_;
};

TEST_F(ScanTest, FindsEachJavaOnceSortedByMajorThenPath) {
  Scanner scanner(Options());
  std::vector<ScannedJava> got = scanner.Scan();

  // home17 is reached again through PATH (a link) and default-java is a link to
  // java-21-openjdk: each program is listed once, under the path met last.
  const std::string jvm = (root() / "jvm").string();
  // The order is highest major first and, within a major, ascending path: a-java-21-copy comes
  // before java-21-openjdk, and mc/... comes before pathbin.
  std::vector<ScannedJava> want = {
      {.Path = jvm + "/a-java-21-copy/bin/java", .Major = 21, .Version = "21"},
      {.Path = jvm + "/java-21-openjdk/bin/java", .Major = 21, .Version = "21"},
      {.Path = (root() / "mc/java-runtime-gamma/linux/java-runtime-gamma/bin/java").string(),
       .Major = 17,
       .Version = "17.0.2"},
      {.Path = (root() / "pathbin/java").string(), .Major = 17, .Version = "17.0.2"},
      {.Path = jvm + "/semeru-11/bin/java", .Major = 11, .Version = "11.0.20.1"},
      {.Path = (root() / "other8/bin/java").string(), .Major = 8, .Version = "1.8.0_392"},
  };
  EXPECT_EQ(got, want) << EncodeScanList(got);
  // A scan also replaces the list that Cached returns.
  EXPECT_EQ(scanner.Cached(), got);
}

// At the system's task limit the scan probes on the threads it gets, down to its own, and
// finds the same Javas.
TEST_F(ScanTest, AtTheThreadLimitTheScanFindsTheSameJavas) {
  Scanner scanner(Options());
  // A first scan with no refusals gives the baseline list.
  const std::vector<ScannedJava> all = scanner.Scan();
  ASSERT_FALSE(all.empty());
  for (int allowed : {0, 1, 2}) {
    SCOPED_TRACE(allowed);
    // allowed = 0 leaves only the scan's own thread to probe every candidate. refused() > 0 proves
    // that a start was actually turned down.
    util::ThreadStartFailure failure(allowed);
    EXPECT_EQ(scanner.Scan(), all);
    EXPECT_GT(failure.refused(), 0);
  }
}

TEST_F(ScanTest, SavesTheListIndentedByTwoSpaces) {
  // With only h8 as JAVA_HOME, the saved file holds one record.
  sources_ = CandidateSources{};
  test::MakeJavaHome(root() / "h8", test::kBanner8);
  sources_.java_home = (root() / "h8").string();
  Scanner scanner(Options());
  scanner.Scan();
  const std::string path = (root() / "h8" / "bin" / "java").string();
  // Two-space indent, keys in the order path, major, version, and no newline after the closing
  // bracket.
  EXPECT_EQ(test::ReadAll(root() / "javas.json"),
            "[\n  {\n    \"path\": \"" + path +
                "\",\n    \"major\": 8,\n    \"version\": \"1.8.0_392\"\n  }\n]");
  // Masking with perms::all drops any higher bits before the 0644 check.
  EXPECT_EQ(fs::status(root() / "javas.json").permissions() & fs::perms::all, fs::perms(0644));

  // A new scanner (a restart) reads the file back.
  Scanner again(Options());
  // A fresh scanner returns the saved list without scanning.
  std::vector<ScannedJava> want = {{.Path = path, .Major = 8, .Version = "1.8.0_392"}};
  EXPECT_EQ(again.Cached(), want);

  sources_ = CandidateSources{};
  // A scan that finds nothing still overwrites the file with "[]", so an empty result replaces the
  // old list.
  EXPECT_TRUE(again.Scan().empty());
  EXPECT_EQ(test::ReadAll(root() / "javas.json"), "[]");
}

TEST(ScanList, DecodesOnlyWellFormedFiles) {
  struct Case {
    const char* text;
    std::optional<size_t> count;
  };
  // "null" counts as an empty list, and a record holding only a path is accepted. A string major,
  // a non-array top, a non-object element or non-JSON text all give nullopt.
  const Case cases[] = {
      {.text = "[]", .count = 0},
      {.text = "null", .count = 0},
      {.text = R"([{"path":"/j/bin/java","major":17,"version":"17.0.2"},{"path":"/k"}])",
       .count = 2},
      {.text = "not json", .count = std::nullopt},
      {.text = R"({"path":"/j"})", .count = std::nullopt},
      {.text = R"([{"path":"/j","major":"17"}])", .count = std::nullopt},
      {.text = R"([1])", .count = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeScanList(c.text);
    // Comparing presence first means *c.count is only read when a list was expected.
    ASSERT_EQ(got.has_value(), c.count.has_value());
    if (got) {
      EXPECT_EQ(got->size(), *c.count);
    }
  }
}

TEST_F(ScanTest, AStartSweepsTheTemporariesOfASaveCutShort) {
  // Only temporaries named after the cache file are swept when a scanner is built. The one for
  // other.json must survive.
  ASSERT_TRUE(util::WriteFile(root() / "javas.json.tmp-00000000000000a1", "{").ok());
  ASSERT_TRUE(util::WriteFile(root() / "other.json.tmp-00000000000000a1", "{").ok());
  Scanner scanner(Options());
  EXPECT_FALSE(fs::exists(root() / "javas.json.tmp-00000000000000a1"));
  EXPECT_TRUE(fs::exists(root() / "other.json.tmp-00000000000000a1"));
}

TEST_F(ScanTest, CachedIsEmptyForAnUndecodableFile) {
  ASSERT_TRUE(util::WriteFile(root() / "javas.json", "{broken").ok());
  Scanner scanner(Options());
  // An undecodable file gives an empty list, not an error.
  EXPECT_TRUE(scanner.Cached().empty());
  // Loaded once: a later change of the file is not read again.
  ASSERT_TRUE(
      util::WriteFile(root() / "javas.json", EncodeScanList({{.Path = "/x", .Major = 8}})).ok());
  EXPECT_TRUE(scanner.Cached().empty());
}

TEST_F(ScanTest, AddManualChecksTheChoiceAndAppends) {
  Scanner scanner(Options());
  const std::vector<ScannedJava> start = {{.Path = "/z/bin/java", .Major = 25, .Version = "25"}};
  // The file is written after the scanner is built but before any Cached or AddManual call, and
  // the later checks show this list is used.
  ASSERT_TRUE(util::WriteFile(root() / "javas.json", EncodeScanList(start)).ok());

  // Another file, or a folder without bin/java.
  ASSERT_TRUE(util::WriteFile(root() / "notes.txt", "x").ok());
  // A file other than java, a path that does not exist and an empty path all get the same message.
  for (fs::path bad : {root() / "notes.txt", root() / "jvm" / "javac", fs::path()}) {
    SCOPED_TRACE(bad.string());
    auto r = scanner.AddManual(bad.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "请选择 java（或 Java 的安装文件夹）");
  }
  // A folder without a working bin/java.
  for (const char* folder : {"broken", "empty"}) {
    SCOPED_TRACE(folder);
    auto failed = scanner.AddManual((root() / "jvm" / folder).string());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "无法识别该路径的 Java（java -version 执行失败）: " +
                                            (root() / "jvm" / folder / "bin/java").string());
  }
  // Failed additions leave the list untouched.
  EXPECT_EQ(scanner.Cached(), start);

  // A folder stands for its bin/java; the record is appended without sorting.
  auto added = scanner.AddManual((root() / "other8").string());
  ASSERT_TRUE(added.ok()) << added.error().message();
  ScannedJava want{
      .Path = (root() / "other8/bin/java").string(), .Major = 8, .Version = "1.8.0_392"};
  // Major 8 is appended after 25, with no sorting as Scan does.
  EXPECT_EQ(*added, want);
  std::vector<ScannedJava> list = start;
  list.push_back(want);
  EXPECT_EQ(scanner.Cached(), list);
  // The whole list is saved again in EncodeScanList's form.
  EXPECT_EQ(test::ReadAll(root() / "javas.json"), EncodeScanList(list));

  // The same program again, through a link: nothing changes, not even the file.
  ASSERT_TRUE(util::WriteFile(root() / "javas.json", "marker").ok());
  fs::create_symlink(root() / "other8", root() / "link8");
  // A link to a program already listed returns the existing record. Nothing is appended and
  // nothing is written.
  auto again = scanner.AddManual((root() / "link8" / "bin" / "java").string());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Major, 8);
  EXPECT_EQ(scanner.Cached(), list);
  EXPECT_EQ(test::ReadAll(root() / "javas.json"), "marker");

  // A portable runtime may be added by hand.
  auto portable = scanner.AddManual((root() / "runtimes" / "java-25").string());
  ASSERT_TRUE(portable.ok());
  EXPECT_EQ(scanner.Cached().size(), 3u);
}

TEST_F(ScanTest, ResolveTakesTheFirstListedExistingJavaElseEnsures) {
  Scanner scanner(Options());
  test::MakeJavaHome(root() / "b17", test::kBanner17);
  // The first record's program does not exist, so it is skipped. The second matches before b17, so
  // the list is walked in order.
  const std::vector<ScannedJava> list = {
      {.Path = (root() / "deleted/bin/java").string(), .Major = 17, .Version = "17.0.1"},
      {.Path = (root() / "home17/bin/java").string(), .Major = 17, .Version = "17.0.2"},
      {.Path = (root() / "b17/bin/java").string(), .Major = 17, .Version = "17.0.2"},
      {.Path = (root() / "other8/bin/java").string(), .Major = 8, .Version = "1.8.0_392"},
  };
  ASSERT_TRUE(util::WriteFile(root() / "javas.json", EncodeScanList(list)).ok());

  std::vector<std::string> lines;
  LogFunc log = [&](std::string_view line) { lines.emplace_back(line); };
  // A default stop_token, and no progress callback.
  auto got = scanner.Resolve({}, 17, log, nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, list[1].Path);
  EXPECT_EQ(lines, std::vector<std::string>{"使用本机已安装的 Java 17（17.0.2）: " + list[1].Path});
  // A usable cached java means ensure is never called.
  EXPECT_TRUE(ensured_.empty());

  lines.clear();
  // With other8 gone, no listed major-8 program exists. The stub's path is then returned, and its
  // line is the only log.
  fs::remove_all(root() / "other8");
  got = scanner.Resolve({}, 8, log, nullptr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/portable/java-8");
  EXPECT_EQ(ensured_, std::vector<int>{8});
  EXPECT_EQ(lines, std::vector<std::string>{"ensure"});
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // Keeps the previous value, or nullopt when the variable was unset, so the destructor can
    // remove it again.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    // Restoring in reverse means a name set twice ends with the value it had before the first Set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HostCandidateSources, ReadsTheEnvironmentAndTheUsualFolders) {
  ScopedEnv env;
  env.Set("JAVA_HOME", "/opt/jdk-21");
  // The empty middle entry between the two colons is kept as "" in path_dirs.
  env.Set("PATH", "/usr/local/bin::/usr/bin");
  env.Set("HOME", "/home/player");
  CandidateSources got = HostCandidateSources();
  // registry_homes stays empty in this environment.
  EXPECT_TRUE(got.registry_homes.empty());
  EXPECT_EQ(got.java_home, "/opt/jdk-21");
  EXPECT_EQ(got.path_dirs, (std::vector<std::string>{"/usr/local/bin", "", "/usr/bin"}));
  // The launcher and vendor folders are built from HOME.
  EXPECT_EQ(got.launcher_runtime_dirs, std::vector<std::string>{"/home/player/.minecraft/runtime"});
  EXPECT_EQ(got.vendor_dirs, (std::vector<std::string>{"/usr/lib/jvm", "/home/player/.jdks"}));
}

// The Javas this computer really has: every /usr/lib/jvm runtime is found with its
// major (skipped on a computer without one).
TEST(Scanner, FindsTheInstalledJavasOfThisComputer) {
  std::vector<std::string> homes;
  std::error_code ec;
  // The error_code form yields no entries when /usr/lib/jvm is missing, instead of throwing.
  for (const auto& e : fs::directory_iterator("/usr/lib/jvm", ec)) {
    if (fs::exists(e.path() / "bin" / "java")) homes.push_back(e.path().string());
  }
  if (homes.empty()) GTEST_SKIP() << "no Java in /usr/lib/jvm";
  testsupport::ScopedTempDir tmp;
  Scanner::Options o;
  o.cache_file = (tmp.path() / "javas.json").string();
  o.runtimes_dir = (tmp.path() / "runtimes").string();
  o.probe_limit = std::chrono::seconds(20);  // real runtimes on a busy test machine
  // Returns an error, since a scan alone is not expected to call ensure.
  o.ensure = [](std::stop_token, int, const LogFunc&, const dl::Progress&) {
    return Result<std::string>(Error("unused"));
  };
  Scanner scanner(o);
  std::vector<ScannedJava> got = scanner.Scan();
  for (const std::string& home : homes) {
    // Comparing canonical paths matches a home even when the scan kept a different path, such as a
    // link, to the same program.
    auto real = fs::canonical(fs::path(home) / "bin" / "java");
    auto it = std::find_if(got.begin(), got.end(),
                           [&](const ScannedJava& j) { return fs::canonical(j.Path) == real; });
    ASSERT_NE(it, got.end()) << home << "\n" << EncodeScanList(got);
    EXPECT_GT(it->Major, 0);
    // The stored major must agree with what runtimeMajor reads from the stored version.
    EXPECT_EQ(it->Major, runtimeMajor(it->Version));
  }
}

}  // namespace
}  // namespace th::java
