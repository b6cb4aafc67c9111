/*
 * Tests scanServerDir, which inspects an existing server folder and proposes how to run it. It
 * returns launch targets ranked best first, plus core, version, build, heap, extra JVM arguments,
 * port, EULA state, world presence and notes for the user. Each test builds a folder from jars
 * with chosen manifests, argument files, start scripts and saved settings, then checks how these
 * hints change the ranking and the filled fields. The JSON form, suggestName, looksLikeServer and
 * mergeArgs are checked as small tables.
 */
#include "inst/adopt_scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "inst/instance.h"
#include "inst/jar_fixture.h"
#include "inst/launch.h"
#include "inst/temp_dir.h"
#include "util/text.h"

namespace th::inst {
namespace {

using testing::Manifest;
using testing::TempDir;
using testing::WriteVanillaJar;
using testsupport::WriteZip;
namespace fs = std::filesystem;

// Relative path of an installed argument file. The file's own text names no game version, yet the
// scan below reports 1.20.1 for this folder.
constexpr char kForgeArgs[] = "libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt";
// Template with a {} count, formatted at run time. It is compared with the note that the scan adds
// when a folder holds more than one launchable file.
constexpr char kManyNote[] = "这个文件夹里有 {} 个能启动的文件，已经选了最可能的那个，不对可以改。";

// Only the Target strings, in the scan's order, so a ranking can be compared as one list.
std::vector<std::string> TargetsOf(const AdoptScan& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Targets) out.push_back(t.Target);
  return out;
}

// On failure the expectation is recorded and an empty AdoptScan is returned, so later checks fail
// instead of reading an error value.
AdoptScan Scan(const TempDir& dir) {
  auto s = scanServerDir(dir.path().string());
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s ? *s : AdoptScan{};
}

// A single vanilla jar gives one target, fields read from the jar, no notes, and Managed false
// because no settings were saved. The JSON keys are compared in order, so adding or moving a key
// fails here. Each target object has exactly 6 fields.
TEST(ScanServerDir, VanillaJarAlone) {
  TempDir dir;
  WriteVanillaJar(dir / "server.jar", "1.20.4");
  AdoptScan s = Scan(dir);
  EXPECT_EQ(TargetsOf(s), std::vector<std::string>{"jar:server.jar"});
  EXPECT_EQ(s.LaunchTarget, "jar:server.jar");
  EXPECT_EQ(s.Core, "vanilla");
  EXPECT_EQ(s.MC, "1.20.4");
  EXPECT_EQ(s.Targets[0].Label, "server.jar（Vanilla 原版 1.20.4）");
  EXPECT_TRUE(s.Notes.empty()) << util::Join(s.Notes, "\n");
  EXPECT_FALSE(s.Managed);
  EXPECT_EQ(s.Dir, dir.path().string());

  OrderedJson j = AdoptScanJSON(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dir", "name", "core", "mc", "build", "launchTarget",
                                            "targets", "javaMajor", "xmxMb", "extraJvm", "port",
                                            "eula", "hasWorld", "managed", "notes"}));
  EXPECT_TRUE(j["extraJvm"].is_array());
  EXPECT_TRUE(j["notes"].is_array());
  EXPECT_EQ(j["targets"][0].size(), 6u);
}

// A Forge 1.20.1 folder: the installer's argument file, the shim jar and a start script.
void ForgeFolder(const TempDir& dir, const std::string& script) {
  // The argument file supplies the launch target and the build. The shim jar's manifest has an
  // empty main class. The script passed in decides which hints the scan can find.
  dir.Write(kForgeArgs, "--launchTarget forgeserver --fml.forgeVersion 47.2.0\n");
  WriteZip(dir / "forge-1.20.1-47.2.0-shim.jar", {Manifest("")});
  dir.Write("run.bat", script);
}

// The script refers to the argument file as @path with CRLF line ends. The argument file becomes
// the only target, and the shim jar is not offered on its own. The script has no -Xmx, so XmxMB
// stays 0.
TEST(ScanServerDir, ForgeArgumentFileNamedByTheScript) {
  TempDir dir;
  ForgeFolder(dir, "java @libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt %*\r\n");
  AdoptScan s = Scan(dir);
  EXPECT_EQ(TargetsOf(s), std::vector<std::string>{std::string("args:") + kForgeArgs});
  EXPECT_EQ(s.Core, "forge");
  EXPECT_EQ(s.MC, "1.20.1");
  EXPECT_EQ(s.Build, "47.2.0");
  EXPECT_EQ(s.Targets[0].Label, "Forge 47.2.0（Minecraft 1.20.1）");
  EXPECT_EQ(s.XmxMB, 0);
}

// The script starts the shim jar with -Xmx5G. That heap is credited to the argument-file target,
// giving 5 × 1024 = 5120 MB, and the shim is still not listed.
TEST(ScanServerDir, ShimJarNamedByTheScriptLendsItsHeapToTheArgumentFile) {
  TempDir dir;
  ForgeFolder(dir, "java -Xmx5G -jar forge-1.20.1-47.2.0-shim.jar nogui\r\n");
  // An unrecognised jar the script does not name: the argument file must still win
  // (50 + 100 against 20).
  WriteZip(dir / "aaa-lib.jar", {Manifest("")});
  AdoptScan s = Scan(dir);
  EXPECT_EQ(TargetsOf(s),
            (std::vector<std::string>{std::string("args:") + kForgeArgs, "jar:aaa-lib.jar"}));
  EXPECT_EQ(s.XmxMB, 5120);
}

// A run.bat written by writeRunBat is recognised as the program's own and gives no hints. Neither
// its launch target nor its 8192 MB heap carries over, so XmxMB stays 0.
TEST(ScanServerDir, OwnRunBatGivesNoHints) {
  TempDir dir;
  WriteVanillaJar(dir / "server.jar", "1.20.4");
  WriteZip(dir / "zzz-lib.jar", {Manifest("")});
  Settings own{.Name = "x",
               .JavaPath = "java",
               .XmxMB = 8192,
               .XmsMB = 1024,
               .LaunchTarget = "jar:zzz-lib.jar"};
  ASSERT_TRUE(writeRunBat(own, dir.path()).ok());
  AdoptScan s = Scan(dir);
  // Without a hint the vanilla jar (10) stays below the unrecognised one (20).
  EXPECT_EQ(TargetsOf(s), (std::vector<std::string>{"jar:zzz-lib.jar", "jar:server.jar"}));
  EXPECT_EQ(s.XmxMB, 0);
}

// Saved settings pick the target, matched regardless of case: jar:paper-1.20.4.JAR finds
// Paper-1.20.4.jar. They also override core, MC, build (even an empty one), heap and ExtraJVM,
// while the script's -Xmx2G loses. The label keeps the file name but takes core and version from
// the settings.
TEST(ScanServerDir, EarlierSettingsChooseAndFillTheCandidate) {
  TempDir dir;
  WriteVanillaJar(dir / "server.jar", "1.20.4");
  WriteZip(dir / "Paper-1.20.4.jar", {Manifest("io.papermc.paperclip.Main")});
  dir.Write("start.bat", "java -Xmx2G -XX:+UseG1GC -jar server.jar\r\n");
  Settings prev{.Name = "老服务器",
                .Core = "purpur",
                .MC = "1.20.2",
                .Build = "",
                .XmxMB = 4096,
                .LaunchTarget = "jar:paper-1.20.4.JAR",
                .ExtraJVM = {"-Dkeep=1"}};
  ASSERT_TRUE(saveSettings(prev, dir.path()).ok());
  AdoptScan s = Scan(dir);
  // Paper 30 + 200 against vanilla 10 + 100.
  EXPECT_EQ(TargetsOf(s), (std::vector<std::string>{"jar:Paper-1.20.4.jar", "jar:server.jar"}));
  EXPECT_EQ(s.Core, "purpur");
  EXPECT_EQ(s.MC, "1.20.2");
  EXPECT_EQ(s.Build, "");
  EXPECT_EQ(s.Targets[0].Label, "Paper-1.20.4.jar（Purpur 1.20.2）");
  EXPECT_EQ(s.XmxMB, 4096);
  EXPECT_EQ(s.ExtraJVM, std::vector<std::string>{"-Dkeep=1"});
  EXPECT_TRUE(s.Managed);
  EXPECT_EQ(s.Name, "老服务器");
  EXPECT_EQ(s.Notes, std::vector<std::string>{fmt::format(fmt::runtime(kManyNote), 2)});
}

// A broken instance.json does not stop the scan. instance.json.bak is read in its place and still
// counts as saved settings.
TEST(ScanServerDir, BackupSettingsCountWhenInstanceJsonIsUnreadable) {
  TempDir dir;
  WriteVanillaJar(dir / "server.jar", "1.20.4");
  dir.Write("instance.json", "{broken");
  dir.Write("instance.json.bak", R"({"name":"备份里的名字","launchTarget":"jar:server.jar"})");
  AdoptScan s = Scan(dir);
  EXPECT_TRUE(s.Managed);
  EXPECT_EQ(s.Name, "备份里的名字");
}

// Among targets of equal rank, a newer version in the file name sorts first, so 1.21 comes before
// 1.20.4. In the second folder, b.jar has no version and all three stay in name order. The count
// note is the last note.
TEST(ScanServerDir, EqualRanksNewerVersionFirstUnlessOneHasNone) {
  TempDir dir;
  WriteZip(dir / "a-1.20.4.jar", {Manifest("")});
  WriteZip(dir / "b-1.21.jar", {Manifest("")});
  EXPECT_EQ(TargetsOf(Scan(dir)), (std::vector<std::string>{"jar:b-1.21.jar", "jar:a-1.20.4.jar"}));

  TempDir other;
  WriteZip(other / "a-1.20.4.jar", {Manifest("")});
  WriteZip(other / "b.jar", {Manifest("")});
  WriteZip(other / "c-1.21.jar", {Manifest("")});
  // b has no version (no fallback source here): nobody passes it.
  AdoptScan s = Scan(other);
  EXPECT_EQ(TargetsOf(s),
            (std::vector<std::string>{"jar:a-1.20.4.jar", "jar:b.jar", "jar:c-1.21.jar"}));
  EXPECT_EQ(s.Notes.back(), fmt::format(fmt::runtime(kManyNote), 3));
}

// The proxy is recognised by its manifest main class, and its version is the
// Implementation-Version text up to the first space. Port, EULA and world stay unset even though
// server.properties, eula.txt and a world folder exist. The game version in the log is not used.
TEST(ScanServerDir, ProxyHasNoPortWorldOrEula) {
  TempDir dir;
  WriteZip(dir / "velocity.jar", {Manifest("com.velocitypowered.proxy.Velocity",
                                           "Implementation-Version: 3.3.0 (git-x)\r\n")});
  dir.Write("server.properties", "server-port=25570\n");
  dir.Write("eula.txt", "eula=true\n");
  fs::create_directory(dir / "world");
  dir.Write("logs/latest.log", "Starting minecraft server version 1.20.4\n");
  AdoptScan s = Scan(dir);
  EXPECT_EQ(s.Core, "velocity");
  EXPECT_EQ(s.MC, "3.3.0");
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(s.EULA);
  EXPECT_FALSE(s.HasWorld);
}

// The port is trimmed and must be numeric, otherwise it is 0. The EULA is read without regard to
// case, with spaces and comment lines allowed; a missing file means false. level-name must name a
// folder inside the server folder: a parent escape, "." or an absolute path gives no world, even
// though those folders exist.
TEST(ScanServerDir, PortWorldAndEula) {
  struct Case {
    std::string props;
    std::string eula;
    int64_t port;
    bool world;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{
           {"server-port= 25570 \nlevel-name=saves\n", "# c\r\n  EULA = True  \r\n", 25570, true,
            true},
           {"server-port=abc\n", "eula=false\n", 0, true, false},
           {"level-name=../outside\n", "", 0, false, false},
           {"level-name=.\n", "", 0, false, false},
           {"level-name=/tmp\n", "eula=true", 0, false, true},
           {"level-name=  \n", "", 0, true, false},  // blank: "world"
       }) {
    SCOPED_TRACE(c.props);
    TempDir root;  // the server folder and a folder beside it
    const fs::path dir = root / "srv";
    fs::create_directories(dir);
    WriteVanillaJar(dir / "server.jar", "1.20.4");
    root.Write("srv/server.properties", c.props);
    if (!c.eula.empty()) root.Write("srv/eula.txt", c.eula);
    fs::create_directory(dir / "saves");
    fs::create_directory(dir / "world");
    fs::create_directory(root / "outside");
    auto got = scanServerDir(dir.string());
    ASSERT_TRUE(got.ok());
    const AdoptScan& s = *got;
    EXPECT_EQ(s.Port, c.port);
    EXPECT_EQ(s.HasWorld, c.world);
    EXPECT_EQ(s.EULA, c.accepted);
  }
}

// With an argument-file target, user_jvm_args.txt supplies the heap (6 × 1024 = 6144 MB) and
// carries -XX:+UseZGC into ExtraJVM. The quoted argument containing a space is left out. The notes
// report each of these and also that the script's own -XX:+UseG1GC is not carried over.
TEST(ScanServerDir, UserJvmArgsOfAnArgumentFileTarget) {
  TempDir dir;
  dir.Write("libraries/net/neoforged/neoforge/20.4.80/win_args.txt", "--fml.mcVersion 1.20.4\n");
  dir.Write("user_jvm_args.txt", "-Xmx6G\n-XX:+UseZGC\n-Dmsg=\"hello world\"\n");
  dir.Write("start.bat",
            "java -XX:+UseG1GC @user_jvm_args.txt "
            "@libraries/net/neoforged/neoforge/20.4.80/win_args.txt\r\n");
  AdoptScan s = Scan(dir);
  EXPECT_EQ(s.Core, "neoforge");
  EXPECT_EQ(s.Build, "20.4.80");
  EXPECT_EQ(s.XmxMB, 6144);
  EXPECT_EQ(s.ExtraJVM, std::vector<std::string>{"-XX:+UseZGC"});
  EXPECT_EQ(s.Notes,
            (std::vector<std::string>{
                "user_jvm_args.txt 里的 1 个 JVM 参数会带过来。",
                "user_jvm_args.txt 里有 1 个带空格的 JVM 参数带不过来。需要的话，接管后对照 "
                "user_jvm_args.before-tarnhold.txt 手动补上。",
                "原来的启动脚本里还有别的 JVM 参数，不会自动带过来。需要的话，接管后在「内存 / "
                "启动」里补上。"}));
}

// A jar with an unknown main class leaves core and MC empty and adds two notes. Fallback version
// sources are then added one at a time, and each later one wins: the versions subfolders give
// 1.20.1 of the two, then the server cache file name, then the log's mcVersion flag. Within the
// log, a "Starting … server version" line wins over the flag.
TEST(ScanServerDir, FallbackVersionsAndUnknownCoreNotes) {
  TempDir dir;
  WriteZip(dir / "custom.jar", {Manifest("my.Launcher")});
  AdoptScan bare = Scan(dir);
  EXPECT_EQ(bare.Core, "");
  EXPECT_EQ(bare.MC, "");
  EXPECT_EQ(bare.Notes, (std::vector<std::string>{"没认出这是哪种服务端，请选一个最接近的：插件服选"
                                                  " Paper，模组服按加载器选 Forge、NeoForge 或 "
                                                  "Fabric。",
                                                  "没认出版本，请手动填写。"}));

  fs::create_directories(dir / "versions/1.19.2");
  fs::create_directories(dir / "versions/1.20.1");
  EXPECT_EQ(Scan(dir).MC, "1.20.1");  // the layout
  dir.Write(".fabric/server/1.18.2-server.jar", "x");
  EXPECT_EQ(Scan(dir).MC, "1.18.2");  // Fabric's cache comes before "versions"
  dir.Write("logs/latest.log", "[main] --fml.mcVersion, 1.16.5, --fml.forgeVersion, 36.2.39]\n");
  EXPECT_EQ(Scan(dir).MC, "1.16.5");  // the log comes first
  dir.Write("logs/latest.log",
            "x\nStarting minecraft server version 1.21.1\n--fml.mcVersion 1.16.5");
  EXPECT_EQ(Scan(dir).MC, "1.21.1");
}

// An empty folder gives the general error. A parent whose subfolders look like servers gets an
// error naming them in sorted order. c-empty, holding only a readme, is not named.
TEST(ScanServerDir, NoServerErrors) {
  TempDir empty;
  auto none = scanServerDir(empty.path().string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "这个文件夹里没找到服务端：最外层没有能启动的 jar，也没有 Forge / NeoForge 装好后的 "
            "libraries 文件夹。请选服务端 jar 所在的那个文件夹");

  TempDir parent;
  parent.Write("b-server/server.properties", "");
  fs::create_directories(parent / "a-server");
  WriteZip(parent / "a-server/x.jar", {Manifest("")});
  parent.Write("c-empty/readme.txt", "");
  auto named = scanServerDir(parent.path().string());
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message(),
            "这个文件夹里没找到服务端。它下面的「a-server」「b-"
            "server」像是服务器，请选到具体那一个文件夹");
}

// The folder's last component is used with characters such as : * ? removed, cut to 36 characters,
// then stripped of trailing spaces and dots. Example: 35 x's followed by " .yyy" cuts to the x's
// plus a space, which trims to 35 x's. A default name is used when nothing is left. A saved name
// wins after trimming unless it contains a slash.
TEST(SuggestName, Table) {
  struct Case {
    std::string dir, name;
  };
  for (const auto& c : std::vector<Case>{
           {"/srv/My Server", "My Server"},
           {"/srv/a:b*c", "abc"},
           {"/srv/" + std::string(50, 'x'), std::string(36, 'x')},
           {"/srv/" + std::string(35, 'x') + " .yyy", std::string(35, 'x')},
           {"/srv/**??", "我的服务器"},
           {"/srv/name. . ", "name"},
           {"/srv/生存服", "生存服"},
       }) {
    EXPECT_EQ(suggestName(AdoptScan{}, c.dir), c.name) << c.dir;
  }
  AdoptScan with_prev;
  with_prev.prev = Settings{.Name = "  earlier  "};
  EXPECT_EQ(suggestName(with_prev, "/srv/x"), "earlier");
  with_prev.prev->Name = "bad/name";
  EXPECT_EQ(suggestName(with_prev, "/srv/x"), "x");
}

// Any one marker is enough, and names match regardless of case (EULA.txt, thing.JAR). A folder
// named folder.jar and an unrelated text file are not markers.
TEST(LooksLikeServer, Markers) {
  for (const char* marker : {"EULA.txt", "libraries/", "instance.json", "velocity.toml",
                             "server.properties", "thing.JAR"}) {
    TempDir dir;
    if (std::string_view(marker).ends_with('/')) {
      fs::create_directory(dir / marker);
    } else {
      dir.Write(marker, "");
    }
    EXPECT_TRUE(looksLikeServer(dir.path().string())) << marker;
  }
  TempDir dir;
  fs::create_directory(dir / "folder.jar");
  dir.Write("notes.txt", "");
  EXPECT_FALSE(looksLikeServer(dir.path().string()));
}

// The first list is kept as it is, duplicates included. Only texts from the second list that are
// not yet present are appended, each one once.
TEST(MergeArgs, AppendsOnlyNewTexts) {
  EXPECT_EQ(mergeArgs({"-a", "-b", "-a"}, {"-b", "-c", "-c"}),
            (std::vector<std::string>{"-a", "-b", "-a", "-c"}));
}

}  // namespace
}  // namespace th::inst
