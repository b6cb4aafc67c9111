/*
 * Tests for the server-jar inspection helpers. inspectJar opens a file as a zip and works out a
 * candidate from the manifest's Main-Class, a bundled version list, properties entries,
 * version.json and the file name: its kind, game version, build, rank, note, shim flag and Java
 * major version. scanRootJars applies inspectJar to a folder's jars in listDir order, with a cap.
 * The smaller tests pin down the parsers and helpers it uses: manifest and properties parsing,
 * version-list reading, version splitting and ordering, capped reads, directory listing and
 * labels.
 */
#include "inst/server_jar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "inst/jar_fixture.h"
#include "inst/temp_dir.h"
#include "support/zip_writer.h"

namespace th::inst {
namespace {

using testing::Manifest;
using testing::TempDir;
using testing::VersionsList;
using testsupport::WriteZip;
using testsupport::ZipItem;
namespace fs = std::filesystem;

// The notes given for jars managed as a different kind, compared verbatim.
const char kPaperFork[] =
    "这个服务端是 Paper 的分支（用的是 Paper 的启动器），Tarnhold 把它当 Paper "
    "管理：启动、控制台、插件都一样。如果它其实是 Purpur、Folia 或 Leaves，可以在「服务端类型」"
    "里改。";
const char kBungee[] = "这是 BungeeCord 系的代理端，Tarnhold 把它当 Waterfall 管理。";
const char kSpigot[] =
    "这是 Spigot / CraftBukkit，Tarnhold 把它当 Paper 管理（启动、控制台、插件都一样）。";

// One row of the rule table: the zip entries to write under the file name, and every field
// inspectJar should report. The defaults say: no build, rank 0, no note, no shim, no Java version.
struct JarCase {
  std::string name;
  std::string file;
  std::vector<ZipItem> entries;
  std::string core;
  std::string mc;
  std::string build = "";
  int64_t rank = 0;
  std::string note = "";
  bool shim = false;
  int64_t java = 0;
};

// Ranks by kind of jar: 10 for plain bundler and old-style servers, 20 for a jar with no
// recognised main class, 30 for launcher-based and proxy kinds, 40 for loader and mod-launcher
// kinds, 45 for the two hybrid kinds. The bundler's version list beats version.json for the game
// version (1.20.4, not 1.20.3), but java_version is still taken from version.json (17).
TEST(InspectJar, RuleTable) {
  // Where no entry gives a version, the file name does, as in "minecraft_server.1.12.2.jar" and
  // "lib-2.3.1.jar". A manifest stored under a lowercase path is not found, so that jar gets no
  // kind, no version and rank 20.
  const std::vector<JarCase> cases = {
      {.name = "vanilla bundler, version list only",
       .file = "server.jar",
       .entries = {Manifest("net.minecraft.bundler.Main"),
                   VersionsList("1.20.4", "1.20.4/server-1.20.4.jar")},
       .core = "vanilla",
       .mc = "1.20.4",
       .rank = 10},
      {.name = "the version list wins over version.json",
       .file = "server.jar",
       .entries = {Manifest("net.minecraft.bundler.Main"),
                   {"version.json", R"({"id":"1.20.3","java_version":17})"},
                   VersionsList("1.20.4", "1.20.4/server-1.20.4.jar")},
       .core = "vanilla",
       .mc = "1.20.4",
       .rank = 10,
       .java = 17},
      {.name = "old vanilla takes the version from the file name",
       .file = "minecraft_server.1.12.2.jar",
       .entries = {Manifest("net.minecraft.server.MinecraftServer")},
       .core = "vanilla",
       .mc = "1.12.2",
       .rank = 10},
      {.name = "paper launcher of a purpur build",
       .file = "purpur.jar",
       .entries = {Manifest("io.papermc.paperclip.Main"),
                   VersionsList("1.20.4", "purpur-1.20.4.jar")},
       .core = "purpur",
       .mc = "1.20.4",
       .rank = 30},
      {.name = "paper launcher of an unfamiliar fork",
       .file = "server.jar",
       .entries = {Manifest("io.papermc.paperclip.Main"),
                   VersionsList("1.20.4", "versions/pufferfish-1.20.4.jar")},
       .core = "paper",
       .mc = "1.20.4",
       .rank = 30,
       .note = kPaperFork},
      {.name = "paper launcher without a version list: the file name tells",
       .file = "folia-1.20.4.jar",
       .entries = {Manifest("io.papermc.paperclip.Main")},
       .core = "folia",
       .mc = "1.20.4",
       .rank = 30},
      {.name = "paper launcher listing a plain server jar",
       .file = "paper-1.21.jar",
       .entries = {Manifest("io.papermc.paperclip.Main"), VersionsList("1.21", "server.jar")},
       .core = "paper",
       .mc = "1.21",
       .rank = 30},
      {.name = "leaves launcher with patch.properties",
       .file = "leaves.jar",
       .entries = {Manifest("org.leavesmc.leavesclip.Main"),
                   {"patch.properties", "version=1.20.6\n"}},
       .core = "leaves",
       .mc = "1.20.6",
       .rank = 30},
      {.name = "fabric launcher",
       .file = "fabric-server-launch.jar",
       .entries = {Manifest("net.fabricmc.installer.ServerLauncher"),
                   {"install.properties", "fabric-loader-version=0.15.7\ngame-version=1.20.1\n"}},
       .core = "fabric",
       .mc = "1.20.1",
       .build = "0.15.7",
       .rank = 40},
      {.name = "fabric launcher without a game version keeps it empty",
       .file = "fabric-server-mc.1.20.1-loader.jar",
       .entries = {Manifest("net.fabricmc.installer.ServerLauncher"),
                   {"install.properties", "fabric-loader-version=0.15.7\n"}},
       .core = "fabric",
       .mc = "",
       .build = "0.15.7",
       .rank = 40},
      {.name = "velocity",
       .file = "velocity.jar",
       .entries = {Manifest("com.velocitypowered.proxy.Velocity",
                            "Implementation-Version: 3.3.0-SNAPSHOT (git-abc)\r\n")},
       .core = "velocity",
       .mc = "3.3.0-SNAPSHOT",
       .rank = 30},
      {.name = "bungeecord is managed as waterfall",
       .file = "BungeeCord.jar",
       .entries = {Manifest("net.md_5.bungee.Bootstrap",
                            "Implementation-Version: git:BungeeCord-Bootstrap:1.20-R0.1:abc\r\n")},
       .core = "waterfall",
       .mc = "1.20",
       .rank = 30,
       .note = kBungee},
      {.name = "waterfall named as such has no note",
       .file = "Waterfall-1.20.jar",
       .entries = {Manifest("net.md_5.bungee.Bootstrap")},
       .core = "waterfall",
       .mc = "1.20",
       .rank = 30},
      {.name = "banner before mohist",
       .file = "banner-1.20.1.jar",
       .entries = {Manifest("com.mohistmc.banner.BannerLauncher"),
                   {"version.json", R"({"id":"1.20.1"})"}},
       .core = "banner",
       .mc = "1.20.1",
       .rank = 45},
      {.name = "mohist",
       .file = "mohist.jar",
       .entries = {Manifest("com.mohistmc.MohistMCStart"), {"version.json", R"({"id":"1.16.5"})"}},
       .core = "mohist",
       .mc = "1.16.5",
       .rank = 45},
      {.name = "forge shim by its name alone",
       .file = "forge-1.20.1-47.2.0-shim.jar",
       .entries = {Manifest("")},
       .core = "forge",
       .mc = "1.20.1",
       .build = "47.2.0",
       .rank = 40,
       .shim = true},
      {.name = "old forge universal jar",
       .file = "forge-1.12.2-14.23.5.2860.jar",
       .entries = {Manifest("net.minecraftforge.fml.relauncher.ServerLaunchWrapper")},
       .core = "forge",
       .mc = "1.12.2",
       .build = "14.23.5.2860",
       .rank = 40},
      {.name = "forge main class with an unusual name",
       .file = "modded.jar",
       .entries = {Manifest("net.minecraftforge.bootstrap.ForgeBootstrap")},
       .core = "forge",
       .mc = "",
       .rank = 40},
      {.name = "craftbukkit is managed as paper",
       .file = "spigot-1.20.4.jar",
       .entries = {Manifest("org.bukkit.craftbukkit.Main")},
       .core = "paper",
       .mc = "1.20.4",
       .rank = 30,
       .note = kSpigot},
      {.name = "a library jar without a main class",
       .file = "lib-2.3.1.jar",
       .entries = {{"a/B.class", "x"}},
       .core = "",
       .mc = "2.3.1",
       .rank = 20},
      {.name = "a main class split over a continuation line",
       .file = "server.jar",
       .entries = {{"META-INF/MANIFEST.MF", "Main-Class: net.minecraft.bund\r\n ler.Main\r\n\r\n"},
                   VersionsList("1.19.4", "server-1.19.4.jar")},
       .core = "vanilla",
       .mc = "1.19.4",
       .rank = 10},
      {.name = "entries are found by their exact name only",
       .file = "server.jar",
       .entries = {{"meta-inf/manifest.mf", "Main-Class: net.minecraft.bundler.Main\n"}},
       .core = "",
       .mc = "",
       .rank = 20},
  };
  // A single temporary folder is shared by all cases; each jar is removed after its check.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir / c.file;
    WriteZip(path, c.entries);
    auto got = inspectJar(path.string());
    ASSERT_TRUE(got.has_value());
    // Target is always "jar:" followed by the bare file name, and inspectJar leaves Label empty.
    EXPECT_EQ(got->Target, "jar:" + c.file);
    EXPECT_EQ(got->Core, c.core);
    EXPECT_EQ(got->MC, c.mc);
    EXPECT_EQ(got->Build, c.build);
    EXPECT_EQ(got->rank, c.rank);
    EXPECT_EQ(got->note, c.note);
    EXPECT_EQ(got->shim, c.shim);
    EXPECT_EQ(got->JavaMajor, c.java);
    EXPECT_EQ(got->Label, "");
    fs::remove(path);
  }
}

// Text content, a directory, a named pipe and a missing path all give no candidate. The pipe would
// hang the test if inspectJar waited for a writer.
TEST(InspectJar, FilesThatAreNoZipAreNoCandidates) {
  TempDir dir;
  dir.Write("text.jar", "not a zip at all");
  fs::create_directory(dir / "folder.jar");
  ASSERT_EQ(::mkfifo((dir / "pipe.jar").c_str(), 0644), 0);
  for (const char* name : {"text.jar", "folder.jar", "pipe.jar", "missing.jar"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(inspectJar((dir / name).string()).has_value());
  }
}

TEST(InspectJar, ReadsOnlyTheFirstMebibyteOfAnEntry) {
  TempDir dir;
  // A version list whose first line lies beyond 1 MiB is not seen.
  std::string padded(1024 * 1024, ' ');
  // The version line starts after 1 MiB of spaces. The jar is still a candidate through its
  // manifest, but its game version stays empty.
  padded.append("h\t1.20.4\tserver.jar\n");
  WriteZip(dir / "server.jar",
           {Manifest("net.minecraft.bundler.Main"), {"META-INF/versions.list", padded}});
  auto got = inspectJar((dir / "server.jar").string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->MC, "");
}

// Seventy plain jars a00 to a69, plus two installer jars, a folder named like a jar, a text file
// and a broken jar.
TEST(ScanRootJars, SkipsInstallersAndFoldersAndStopsAtSixty) {
  TempDir dir;
  for (int i = 0; i < 70; ++i) {
    WriteZip(dir / fmt::format("a{:02}.jar", i), {Manifest("")});
  }
  WriteZip(dir / "forge-1.20.1-Installer.jar",
           {Manifest("net.minecraftforge.installer.SimpleInstaller")});
  WriteZip(dir / "BuildTools.jar", {Manifest("org.spigotmc.builder.Bootstrap")});
  fs::create_directory(dir / "0folder.jar");
  dir.Write("0notes.txt", "x");
  dir.Write("00broken.jar", "x");  // counted, not a candidate

  // In name order, the broken jar comes first and is counted. The folder, the text file and the
  // build-tools jar are passed over uncounted. So the sixty counted are the broken jar plus a00 to
  // a58, and the installer jar, which sorts after the a-jars, is never reached.
  auto got = scanRootJars(dir.path().string());
  ASSERT_EQ(got.size(), 59u);  // 60 counted, the broken one among them
  EXPECT_EQ(got.front().Target, "jar:a00.jar");
  EXPECT_EQ(got.back().Target, "jar:a58.jar");
}

// Leading blank lines are skipped. A line starting with a space continues the previous value
// ("1.2" and "3.4" give "1.23.4"). A line without a colon is ignored, and a later Main-Class
// replaces an earlier one. The first blank line ends the main section, so the Name section and its
// Main-Class are never read.
TEST(ParseManifest, MainSectionOnly) {
  auto m = parseManifest(
      "\r\n\r\nManifest-Version: 1.0\r\nMain-Class:  a.B \r\nImplementation-Version: 1.2\r\n "
      "3.4\r\nno colon here\r\nMain-Class: c.D\r\n\r\nName: x\r\nMain-Class: e.F\r\n");
  EXPECT_EQ(m["Main-Class"], "c.D");
  EXPECT_EQ(m["Implementation-Version"], "1.23.4");
  EXPECT_FALSE(m.contains("Name"));
  EXPECT_TRUE(parseManifest("").empty());
}

// Only the first line is read, as tab-separated fields: hash, id and path. The name is the path's
// base name, lowercased, up to the first dash ("server-1.20.4.jar" gives "server"). Backslashes, a
// trailing slash, an uppercase extension and spaces around the fields are handled. A line with
// fewer than three fields gives both results empty.
TEST(BundlerVersion, Table) {
  struct Case {
    std::string data, name, id;
  };
  for (const auto& c : std::vector<Case>{
           {"h\t1.20.4\t1.20.4/server-1.20.4.jar\nsecond\tline\tx", "server", "1.20.4"},
           {"  h\t 1.21 \tversions\\Purpur-1.21.JAR/ \n", "purpur", "1.21"},
           {"h\t1.20.4", "", ""},
           {"", "", ""},
       }) {
    SCOPED_TRACE(c.data);
    auto [name, id] = bundlerVersion(c.data);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(id, c.id);
  }
}

// The first line whose trimmed key matches wins, with its value trimmed and the CR dropped. The
// later "game-version=2" is ignored, and an empty key matches the "=x" line.
TEST(PropOf, FirstLineWithTheKey) {
  std::string data = "# c\r\n game-version = 1.20.1 \r\ngame-version=2\nother\n=x\n";
  EXPECT_EQ(propOf(data, "game-version"), "1.20.1");
  EXPECT_EQ(propOf(data, "missing"), "");
  EXPECT_EQ(propOf(data, ""), "x");
}

// Jar targets show the file name with the kind and version in brackets, or an unrecognised marker.
// Argument-file targets show the kind and build with the game version in brackets, or only the
// unrecognised marker when the kind is unknown.
TEST(TargetLabel, JarsAndArgumentFiles) {
  EXPECT_EQ(targetLabel({.Target = "jar:paper-1.20.4.jar", .Core = "paper", .MC = "1.20.4"}),
            "paper-1.20.4.jar（Paper 1.20.4）");
  EXPECT_EQ(targetLabel({.Target = "jar:lib.jar"}), "lib.jar（没认出来的服务端）");
  EXPECT_EQ(targetLabel({.Target = "args:libraries/net/neoforged/neoforge/20.4.80/win_args.txt",
                         .Core = "neoforge",
                         .MC = "1.20.4",
                         .Build = "20.4.80"}),
            "NeoForge 20.4.80（Minecraft 1.20.4）");
  EXPECT_EQ(targetLabel({.Target = "args:x/win_args.txt", .Core = "nope"}), "没认出来的服务端");
}

// numbers is the leading run of dot-separated integers, and rest is everything from the first part
// that is not one. A part too long to be taken as a number ends the run, so "1234567890.1" yields
// no numbers at all.
TEST(SplitVersion, Examples) {
  struct Case {
    std::string v;
    std::vector<int64_t> numbers;
    std::string rest;
  };
  for (const auto& c : std::vector<Case>{{"1.20.4", {1, 20, 4}, ""},
                                         {"1.21-pre1", {1, 21}, "-pre1"},
                                         {"24w14a", {24}, "w14a"},
                                         {"1.20.", {1, 20}, "."},
                                         {"b1.2", {}, "b1.2"},
                                         {"1234567890.1", {}, "1234567890.1"},
                                         {"1.1234567890", {1}, "1234567890"},
                                         {"", {}, ""}}) {
    SCOPED_TRACE(c.v);
    SplitVersion s = splitVersion(c.v);
    EXPECT_EQ(s.numbers, c.numbers);
    EXPECT_EQ(s.rest, c.rest);
  }
}

// Parts compare as numbers, so 9 is less than 10. A missing trailing part counts as equal to 0. A
// version with a suffix sorts before the same numbers without one, and suffixes compare as text
// ("-pre1" before "-rc1").
TEST(VersionLess, Order) {
  struct Case {
    std::string a, b;
    bool less;
  };
  for (const auto& c : std::vector<Case>{{"1.20", "1.20.0", false},
                                         {"1.20.0", "1.20", false},
                                         {"1.21-pre1", "1.21", true},
                                         {"1.21", "1.21-pre1", false},
                                         {"1.21-pre1", "1.21-rc1", true},
                                         {"1.20.9", "1.20.10", true},
                                         {"1.20.10", "1.20.9", false},
                                         {"1.20.4", "1.20.4", false},
                                         {"20.4.80", "20.4.237", true}}) {
    SCOPED_TRACE(c.a + " < " + c.b);
    EXPECT_EQ(versionLess(c.a, c.b), c.less);
  }
}

// Returns the first value that is not blank, trimmed, or an empty string when every value is
// blank.
TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"", "  ", " 1.20 ", "x"}), "1.20");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
}

// Returns at most cap bytes. A missing path, a directory and a named pipe all give an error, and
// the pipe gives it without waiting for a writer.
TEST(ReadCapped, CutsLongFilesAndRefusesOddOnes) {
  TempDir dir;
  dir.Write("f", "0123456789");
  EXPECT_EQ(*readCapped((dir / "f").string(), 4), "0123");
  EXPECT_EQ(*readCapped((dir / "f").string(), 100), "0123456789");
  EXPECT_FALSE(readCapped((dir / "missing").string(), 4).ok());
  EXPECT_FALSE(readCapped(dir.path().string(), 4).ok());
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_FALSE(readCapped((dir / "pipe").string(), 4).ok());  // and does not block
}

// Entries sort by byte value, so uppercase "C" comes before "a", and the directory "e" comes last.
// The limit cuts the list to that many entries, and a missing folder gives an empty list rather
// than an error.
TEST(ListDir, SortedAndLimited) {
  TempDir dir;
  for (const char* n : {"b", "a", "C", "d"}) dir.Write(n, "x");
  fs::create_directory(dir / "e");
  auto all = listDir(dir.path().string(), 100);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].name, "C");
  EXPECT_EQ(all[1].name, "a");
  EXPECT_TRUE(all[4].dir);
  EXPECT_FALSE(all[0].dir);
  EXPECT_EQ(listDir(dir.path().string(), 2).size(), 2u);
  EXPECT_TRUE(listDir((dir / "missing").string(), 10).empty());
}

}  // namespace
}  // namespace th::inst
