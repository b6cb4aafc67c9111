/*
 * Tests how Parse recognises a ready-made server when a zip holds no pack index. It finds the
 * server root, either the top level or a single folder, and names the pack after that folder or
 * after the archive file. Core, game version, loader and launch target come from ranked
 * candidates: Forge-style argument files, the manifests and contents of jars, and jar file names.
 * candFromName, candFromJarBytes and sortCands are checked on their own at the end.
 */
#include "modpack/server_archive.h"

#include <gtest/gtest.h>

#include "modpack/index.h"
#include "modpack/modpack_fixture.h"

namespace th::modpack {
namespace {

using namespace testing;

// These main classes are written into the manifests of the test jars.
const char kPaperMain[] = "io.papermc.paperclip.Main";
const char kBundler[] = "net.minecraft.bundler.Main";

class ServerArchiveTest : public ::testing::Test {
 protected:
  // The zip's file name is a parameter here because a top-level server takes its name from it.
  Result<Pack> ParseItems(const std::vector<ZipItem>& items, const std::string& file = "srv.zip") {
    path_ = dir_.path() / file;
    testsupport::WriteZip(path_, items);
    return Parse(path_.string(), TestPolicy());
  }
  testsupport::ScopedTempDir dir_;
  fs::path path_;
};

// The name is the file name minus everything from the last dot, and Launch is "jar:" followed by
// the recognised jar's path.
TEST_F(ServerArchiveTest, TopLevelServerTakesTheArchiveName) {
  auto p = ParseItems({{"server.properties", "motd=x\n"}, {"paper-1.20.4.jar", Jar(kPaperMain)}},
                      "My Server.v2.zip");  // the extension is the text from the last "."
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Format, "server");
  EXPECT_EQ(p->Root, "");
  EXPECT_EQ(p->Name, "My Server.v2");
  EXPECT_EQ(p->Core, "paper");
  EXPECT_EQ(p->MC, "1.20.4");
  EXPECT_EQ(p->Launch, "jar:paper-1.20.4.jar");
}

// A leading run of digits and a dash is dropped from the name only when something remains after
// it. So "1797346591486-.zip" keeps its prefix, and v2-server and a bare number are left as they
// are.
TEST_F(ServerArchiveTest, TheUploadsTimePrefixIsNoPartOfTheName) {
  struct Case {
    std::string file, name;
  };
  const std::vector<Case> cases = {
      {"1797346591486-srv_level.zip", "srv_level"},
      {"1797346591486-2024-server.zip", "2024-server"},
      {"1797346591486-.zip", "1797346591486-"},  // nothing would be left
      {"v2-server.zip", "v2-server"},
      {"12345.zip", "12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto p = ParseItems({{"server.properties", "motd=x\n"}, {"paper-1.20.4.jar", Jar(kPaperMain)}},
                        c.file);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Name, c.name);
  }
}

// Docs shows no sign of a server, so Srv alone becomes the root. The path of its Forge argument
// file supplies core, game version and loader, and Launch is "args:" followed by that path
// relative to Srv.
TEST_F(ServerArchiveTest, OneServerFolderBesideOthersIsTheRoot) {
  auto p =
      ParseItems({{"Docs/README.txt", "hi"},
                  {"Srv/mods/", ""},
                  {"Srv/mods/a.jar", "x"},
                  {"Srv/libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt", "-Dx"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Root, "Srv");
  EXPECT_EQ(p->Name, "Srv");
  EXPECT_EQ(p->Core, "forge");
  EXPECT_EQ(p->MC, "1.20.1");
  EXPECT_EQ(p->Loader, "47.2.0");
  EXPECT_EQ(p->Launch, "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt");
}

TEST_F(ServerArchiveTest, SeveralServerFoldersAreRefused) {
  // Two folders that both contain server.properties are refused, and the error lists their names
  // in sorted order.
  auto p = ParseItems({{"b/server.properties", ""}, {"a/server.properties", ""}});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("（a、b）"), std::string::npos);
  EXPECT_EQ(p.error().hint(), "压缩包里有好几台服务端，一次只能导入一台");
}

// An installer jar and a start script alone do not make a server. Adding a mods folder makes the
// archive look like a server, so the failure becomes the unknown-core error.
TEST_F(ServerArchiveTest, InstallerAndScriptAloneAreNoServer) {
  auto bare = ParseItems({{"forge-1.20.1-47.2.0-installer.jar", "x"}, {"start.bat", "java"}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().hint(), "没认出这个压缩包，既没有整合包清单，也看不出是服务端");
  auto with_mods = ParseItems(
      {{"forge-1.20.1-47.2.0-installer.jar", "x"}, {"start.bat", "java"}, {"mods/a.jar", "x"}});
  ASSERT_FALSE(with_mods);
  EXPECT_EQ(with_mods.error().message(), ServerUnknownError().message());
  EXPECT_EQ(with_mods.error().hint(), "看着像现成服务端，但没认出核心和版本");
}

// The bundler jar carries version.json, but the argument file ranks higher, and its flags supply
// the loader and game version.
TEST_F(ServerArchiveTest, ArgumentFileOutranksAVanillaJar) {
  auto p = ParseItems({{"server.jar", Jar(kBundler, {{"version.json", R"({"id":"1.21.1"})"}})},
                       {"libraries/net/neoforged/neoforge/21.1.77/win_args.txt",
                        "-p libs --fml.neoForgeVersion 21.1.77 --fml.mcVersion 1.21.1 "
                        "--launchTarget forgeserver"}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Core, "neoforge");
  EXPECT_EQ(p->Loader, "21.1.77");
  EXPECT_EQ(p->MC, "1.21.1");
  EXPECT_EQ(p->Launch, "args:libraries/net/neoforged/neoforge/21.1.77/win_args.txt");
}

// A jar with an unrecognised main class ranks above the vanilla bundler, so the archive is refused
// rather than treated as vanilla.
TEST_F(ServerArchiveTest, UnknownJarOutranksVanillaAndIsRefused) {
  auto p = ParseItems({{"server.jar", Jar(kBundler)}, {"mystery.jar", Jar("com.example.Main")}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), ServerUnknownError().message());
}

// install.properties inside the launcher sets both versions, and the top-level version.json value
// 9.9.9 is ignored.
TEST_F(ServerArchiveTest, FabricLauncherKeepsItsOwnVersions) {
  auto p = ParseItems(
      {{"version.json", R"({"id":"9.9.9"})"},
       {"fabric-server-launch.jar",
        Jar("net.fabricmc.installer.ServerLauncher",
            {{"install.properties", "fabric-loader-version=0.15.11\ngame-version=1.20.4\n"}})}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Core, "fabric");
  EXPECT_EQ(p->MC, "1.20.4");
  EXPECT_EQ(p->Loader, "0.15.11");
}

// When the recognised jar gives no game version, version.json is read whatever the case of its
// name, and its id is trimmed.
TEST_F(ServerArchiveTest, VersionJSONFillsAMissingGameVersion) {
  auto p = ParseItems({{"Version.JSON", R"({"id":" 1.19.2 "})"},
                       {"mohist-server.jar", Jar("com.mohistmc.MohistMCStart")}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Core, "mohist");
  EXPECT_EQ(p->MC, "1.19.2");
}

TEST_F(ServerArchiveTest, QuiltIsRefused) {
  // The quilt launcher is refused by its name alone. Its content is not a zip and is never opened.
  auto p = ParseItems({{"quilt-server-launch.jar", "not even a zip"}, {"mods/a.jar", "x"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().hint(), "暂不支持 Quilt，可以换用 Fabric 版");
}

// Only the first forty root jars are opened. With forty unreadable jars ahead of it, the paper jar
// is never reached.
TEST_F(ServerArchiveTest, OnlyFortyRootJarsAreExamined) {
  std::vector<ZipItem> items = {{"server.properties", ""}};
  for (int i = 0; i < 40; ++i)
    items.push_back({"lib-" + std::to_string(100 + i) + ".jar", "no zip"});
  items.push_back({"paper-1.20.4.jar", Jar(kPaperMain)});
  auto p = ParseItems(items);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), ServerUnknownError().message());
  // Removing one unreadable jar makes the paper jar the fortieth, so it is found.
  items.erase(items.begin() + 1);  // 39 others: the paper jar is the 40th
  auto q = ParseItems(items);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->Core, "paper");
}

TEST_F(ServerArchiveTest, AHugeJarIsAcceptedUnexamined) {
  // 200 MiB declared (deflate could hold it in the 210 KiB of data): never read.
  path_ = dir_.path() / "big.zip";
  // The crafted entry declares 200 MiB uncompressed inside 210 KiB of data. It is still taken as
  // the launch jar, but with an empty core.
  CraftZip(path_,
           {{.name = "server.properties"},
            {.name = "giant.jar", .size = 200ULL << 20, .comp_size = 210 << 10, .method = 8}},
           210 << 10);
  auto p = Parse(path_.string(), TestPolicy());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Core, "");
  EXPECT_EQ(p->Launch, "jar:giant.jar");
}

TEST_F(ServerArchiveTest, UnsafeNameAnywhereRefusesTheArchive) {
  // One unsafe name anywhere refuses the whole archive, even when a valid server is also present:
  // a parent escape, a drive letter inside a folder, or an absolute path.
  for (const char* bad : {"../evil.txt", "other/C:/x", "/abs"}) {
    SCOPED_TRACE(bad);
    auto p =
        ParseItems({{"server.properties", ""}, {"paper-1.20.4.jar", Jar(kPaperMain)}, {bad, "x"}});
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().message().starts_with("整合包内含非法路径: ")) << p.error().message();
  }
}

// candFromName ranks by name pattern: Forge, Fabric and Banner names at 40, Purpur, Paper and
// Velocity names at 30. paperclip maps to paper, the fabric pattern yields no game version, and a
// plain server.jar gives no candidate.
TEST(ServerCands, NamesAndOrder) {
  struct Case {
    std::string file;
    std::string core;  // "-" no candidate
    std::string mc;
    int rank;
  } cases[] = {
      {"forge-1.20.1-47.2.0-shim.jar", "forge", "1.20.1", 40},
      {"purpur-1.20.4-2176.jar", "purpur", "1.20.4", 30},
      {"paperclip-1.19.jar", "paper", "1.19", 30},
      {"fabric-server-mc.1.20.1-loader.0.15.jar", "fabric", "", 40},
      {"banner-1.20.1.jar", "banner", "1.20.1", 40},
      {"velocity-3.3.0.jar", "velocity", "3.3.0", 30},
      {"server.jar", "-", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = candFromName(c.file);
    if (c.core == "-") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->core, c.core);
    EXPECT_EQ(got->mc, c.mc);
    EXPECT_EQ(got->rank, c.rank);
  }
  std::vector<srvCand> cands = {{.core = "a", .mc = "1.20", .build = "1.0", .rank = 40},
                                {.core = "b", .mc = "1.20", .build = "2.0", .rank = 40},
                                {.core = "c", .mc = "1.21", .build = "2.0", .rank = 40},
                                {.core = "d", .rank = 50}};
  // sortCands orders by rank, then game version, then build, each descending. d has the highest
  // rank, c has the newer 1.21, and b beats a on build.
  sortCands(cands);
  EXPECT_EQ(cands[0].core, "d");
  EXPECT_EQ(cands[1].core, "c");
  EXPECT_EQ(cands[2].core, "b");
  EXPECT_EQ(cands[3].core, "a");
}

TEST(ServerCands, JarContentsDifferFromFolderScan) {
  // Mohist ranks 40 here; a Forge jar not named in the Forge pattern takes the version
  // guess; a listed path ending in "/" falls back to the jar's own name.
  EXPECT_EQ(
      candFromJarBytes("x.jar", {{"META-INF/MANIFEST.MF", "Main-Class: com.mohistmc.Main\n"}}).rank,
      40);
  // candFromJarBytes takes the jar's file name and its entries as path and content pairs.
  srvCand forge = candFromJarBytes(
      "server-forge.jar", {{"META-INF/MANIFEST.MF", "Main-Class: net.minecraftforge.Main\n"},
                           {"version.json", R"({"id":"1.16.5"})"}});
  EXPECT_EQ(forge.core, "forge");
  EXPECT_EQ(forge.mc, "1.16.5");
  EXPECT_EQ(forge.build, "");
  // The core folia comes from the file name, even though the main class is paperclip and
  // versions.list names another core.
  srvCand folia = candFromJarBytes(
      "folia-1.20.jar", {{"META-INF/MANIFEST.MF", "Main-Class: io.papermc.paperclip.Main\n"},
                         {"META-INF/versions.list", "abc\t1.20.6\tversions/1.20.6/purpur/\n"}});
  EXPECT_EQ(folia.core, "folia");
  // A quilt main class sets the quilt flag, which the archive-level check turns into a refusal.
  EXPECT_TRUE(
      candFromJarBytes("a.jar", {{"META-INF/MANIFEST.MF", "Main-Class: org.quiltmc.Loader\n"}})
          .quilt);
}

}  // namespace
}  // namespace th::modpack
