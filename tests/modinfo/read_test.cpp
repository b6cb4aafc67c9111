/*
 * Drives Read over small jars built on the fly in a temporary folder, one descriptor format per
 * test: fabric.mod.json, quilt.mod.json, mods.toml and neoforge.mods.toml together with the jar
 * manifest, and plugin.yml or paper-plugin.yml. Each test writes entries with WriteJar, calls Read
 * and compares the whole Mod against Expect, which adds the file name and size Read fills in from
 * the path. Other tests cover files that are no zip, a missing file, oversized or damaged entries
 * and duplicate entry names, where Read either reports an error or falls back to the next
 * descriptor.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "modinfo/jar_writer.h"
#include "modinfo/modinfo.h"

namespace th::modinfo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteJar;

// The exact error Read gives when a readable jar holds none of the descriptors it knows.
const char kNoDescriptor[] =
    "jar 里没有模组或插件的描述文件（mods.toml、fabric.mod.json、plugin.yml）";
// Only the start of the error for an unreadable archive; the archive's own reason follows it.
const char kNotZip[] = "不是有效的 jar（zip）文件：";

// What Read must give: `want` with the file name and size of the jar at `path`.
Mod Expect(const std::string& path, Mod want) {
  want.File = fs::path(path).filename().string();
  // file_size throws for a path that does not exist, so Expect only fits jars that were written;
  // the missing-file test checks fields one by one instead.
  want.Size = static_cast<int64_t>(fs::file_size(path));
  return want;
}

// The provides list mixes the mod's own id, an empty string and a repeat; depends mixes a version
// array, a plain string and an object; mixins mixes names, config objects, an empty name and a
// number. This lets one descriptor exercise each rule of the fabric.mod.json reader.
const char kFabricJson[] = R"({
  "schemaVersion": 1,
  "id": "sodium",
  "version": "0.5.8",
  "name": "Sodium",
  "environment": "client",
  "provides": ["sodium", "rubidium", "", "rubidium", "embeddium"],
  "depends": {
    "minecraft": ["~1.20.4", ">=1.20.5- <1.21"],
    "fabricloader": ">=0.15.0",
    "java": ">=17",
    "fabric-api": {"odd": "value"}
  },
  "breaks": {"optifabric": "*", "canvas": "<2"},
  "recommends": {"modmenu": "*"},
  "suggests": {"iris": "*"},
  "conflicts": {"other": "*"},
  "mixins": ["sodium.mixins.json", {"config": "sodium.client.mixins.json", "environment": "client"},
             "", {"environment": "server"}, 7],
  "unknown": {"ignored": true}
})";

TEST(Read, FabricModGivesFieldsDependenciesAndMixins) {
  TempDir dir;
  const std::string jar = dir / "sodium-fabric.jar";
  WriteJar(jar,
           {{"fabric.mod.json", kFabricJson}, {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}});
  // Also drops the mod's own id, the empty entry and the repeat, keeping first-seen order.
  // Required deps come out ordered by id rather than in file order; the array range is joined with
  // " || " and the object value gives an empty range. Only breaks become incompatible deps, while
  // recommends, suggests and conflicts add nothing. A mixin object gives its config whatever its
  // environment; the empty name, the object without config and the number are dropped.
  Mod want{.Loader = "fabric",
           .ID = "sodium",
           .Name = "Sodium",
           .Version = "0.5.8",
           .Env = "client",
           .Also = {"rubidium", "embeddium"},
           .Deps = {{.ID = "fabric-api", .Required = true},
                    {.ID = "fabricloader", .Range = ">=0.15.0", .Required = true},
                    {.ID = "java", .Range = ">=17", .Required = true},
                    {.ID = "minecraft", .Range = "~1.20.4 || >=1.20.5- <1.21", .Required = true},
                    {.ID = "canvas", .Range = "<2", .Kind = "incompatible"},
                    {.ID = "optifabric", .Range = "*", .Kind = "incompatible"}},
           .Mixins = {"sodium.mixins.json", "sodium.client.mixins.json"}};
  EXPECT_EQ(Read(jar), Expect(jar, want));
}

TEST(Read, FabricDescriptorThatIsNoJsonReportsWhyAndTakesNothing) {
  TempDir dir;
  const std::string jar = dir / "broken.jar";
  // The value after "name" is missing, so parsing fails; the loader is still set from which
  // descriptor was found, and the parser's detail follows the prefix.
  WriteJar(jar, {{"fabric.mod.json", "{\"id\": \"x\", \"name\": }"}});
  Mod m = Read(jar);
  EXPECT_EQ(m.Loader, "fabric");
  EXPECT_TRUE(m.Err.starts_with("fabric.mod.json 读不懂：")) << m.Err;
  EXPECT_GT(m.Err.size(), std::string("fabric.mod.json 读不懂：").size());
  EXPECT_EQ(m.ID, "");

  // Valid JSON that is not an object is refused with the same prefix.
  WriteJar(jar, {{"fabric.mod.json", "[1, 2]"}});
  m = Read(jar);
  EXPECT_TRUE(m.Err.starts_with("fabric.mod.json 读不懂：")) << m.Err;
}

TEST(Read, FabricDescriptorWithByteOrderMarkIsRead) {
  TempDir dir;
  const std::string jar = dir / "bom.jar";
  // The descriptor starts with a byte order mark, which has to be skipped before parsing for the
  // id to be found.
  WriteJar(jar, {{"fabric.mod.json", "\xEF\xBB\xBF{\"id\": \"bommod\"}"}});
  Mod m = Read(jar);
  EXPECT_EQ(m.ID, "bommod");
  EXPECT_EQ(m.Err, "");
}

TEST(Read, QuiltModGivesIdNameAndVersion) {
  TempDir dir;
  const std::string jar = dir / "q.jar";
  // Fields come from inside quilt_loader, with the name from its metadata; the group is ignored
  // and its depends list adds nothing to Deps.
  WriteJar(jar, {{"quilt.mod.json", R"({"schema_version": 1, "quilt_loader": {
      "group": "org.example", "id": "qmod", "version": "2.0.0",
      "metadata": {"name": "Quilt Mod"},
      "depends": [{"id": "quilt_loader", "versions": ">=0.19"}]}})"}});
  EXPECT_EQ(
      Read(jar),
      Expect(jar, {.Loader = "quilt", .ID = "qmod", .Name = "Quilt Mod", .Version = "2.0.0"}));

  // A lone brace is no JSON, which gives the quilt.mod.json error prefix.
  WriteJar(jar, {{"quilt.mod.json", "{"}});
  EXPECT_TRUE(Read(jar).Err.starts_with("quilt.mod.json 读不懂："));
}

// The first [[mods]] table is the mod itself; later ones give extra ids, with the repeat
// collapsing into one. Dependency tables count only when named after that first mod or after the
// "${mod_id}" placeholder, so the one under examplemod_api is skipped. The version placeholder is
// filled from the manifest, and the repeated mixins entry collapses together with the manifest's
// list.
const char kForgeToml[] = R"toml(modLoader="javafml"
loaderVersion="[47,)"
license="MIT"
[[mods]]
modId="examplemod"
version="${file.jarVersion}"
displayName="Example Mod"
description='''
An example.
'''
[[mods]]
modId="examplemod_api"
version="1.0"
[[mods]]
modId="examplemod_api"
[[dependencies.examplemod]]
    modId="forge"
    mandatory=true
    versionRange="[47,)"
    ordering="NONE"
    side="BOTH"
[[dependencies.examplemod]]
    modId="minecraft"
    type="required"
    versionRange="[1.20.1,1.21)"
    side="server"
[[dependencies.examplemod]]
    modId="jei"
    type="optional"
    side="client"
[[dependencies.examplemod]]
    modId="optifine"
    type="Incompatible"
[[dependencies.examplemod]]
    modId="rubidium"
    type="discouraged"
[[dependencies.examplemod]]
    modId="nomandatory"
[[dependencies.examplemod_api]]
    modId="skipped"
    mandatory=true
[[dependencies."${mod_id}"]]
    modId="java"
    mandatory=true
    versionRange="[17,)"
[[mixins]]
config="examplemod.mixins.json"
[[mixins]]
config="examplemod.mixins.json"
)toml";

// The key is matched regardless of case, and the spaces around the colon and the value are
// trimmed. MixinConfigs continues onto the indented next line, and its empty comma-separated items
// are dropped.
const char kManifest[] =
    "Manifest-Version: 1.0\r\n"
    "implementation-version :  1.2.3 \r\n"
    "MixinConfigs: examplemod.mixins.json, examplemod.extra.mixins.json,,\r\n"
    "  examplemod.more.mixins.json\r\n"
    "\r\n";

TEST(Read, ForgeModsFileGivesDependenciesSideAndMixins) {
  TempDir dir;
  const std::string jar = dir / "examplemod-1.2.3.jar";
  WriteJar(jar, {{"META-INF/MANIFEST.MF", kManifest}, {"META-INF/mods.toml", kForgeToml}});
  // Required comes from mandatory=true or type "required"; any other type becomes a lowercased
  // Kind, and side is uppercased. Unlike the fabric.mod.json reader, these deps keep file order.
  // license and loaderVersion do not show up in the result.
  Mod want{
      .Loader = "forge",
      .ID = "examplemod",
      .Name = "Example Mod",
      .Version = "1.2.3",
      .Also = {"examplemod_api"},
      .Deps = {{.ID = "forge", .Range = "[47,)", .Required = true, .Side = "BOTH"},
               {.ID = "minecraft", .Range = "[1.20.1,1.21)", .Required = true, .Side = "SERVER"},
               {.ID = "jei", .Side = "CLIENT"},
               {.ID = "optifine", .Kind = "incompatible"},
               {.ID = "rubidium", .Kind = "discouraged"},
               {.ID = "nomandatory"},
               {.ID = "java", .Range = "[17,)", .Required = true}},
      .Mixins = {"examplemod.mixins.json", "examplemod.extra.mixins.json",
                 "examplemod.more.mixins.json"}};
  EXPECT_EQ(Read(jar), Expect(jar, want));
}

TEST(Read, JarVersionPlaceholderWithoutManifestGivesEmptyVersion) {
  TempDir dir;
  const std::string jar = dir / "nomanifest.jar";
  // Without a manifest the ${file.jarVersion} placeholder has nothing to stand for, so it is
  // cleared rather than reported as an error.
  WriteJar(jar,
           {{"META-INF/mods.toml", "[[mods]]\nmodId=\"m\"\nversion=\"${file.jarVersion}\"\n"}});
  Mod m = Read(jar);
  EXPECT_EQ(m.ID, "m");
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Err, "");
}

TEST(Read, NeoForgeDescriptorWinsAndNamesBothLoaders) {
  TempDir dir;
  const std::string neo_only = dir / "neo.jar";
  const std::string both = dir / "both.jar";
  const char neo_toml[] =
      "modLoader=\"javafml\"\n[[mods]]\nmodId=\"neomod\"\nversion=\"3.0\"\n"
      "displayName=\"Neo Mod\"\n[[dependencies.neomod]]\nmodId=\"neoforge\"\n"
      "type=\"required\"\nversionRange=\"[20.4,)\"\nside=\"both\"\n";
  WriteJar(neo_only, {{"META-INF/neoforge.mods.toml", neo_toml}});
  // When both descriptors are present, every field comes from neoforge.mods.toml; mods.toml only
  // adds its loader name to Loader.
  WriteJar(both, {{"META-INF/mods.toml", "[[mods]]\nmodId=\"forgemod\"\n"},
                  {"META-INF/neoforge.mods.toml", neo_toml}});
  Mod want{.Loader = "neoforge",
           .ID = "neomod",
           .Name = "Neo Mod",
           .Version = "3.0",
           .Deps = {{.ID = "neoforge", .Range = "[20.4,)", .Required = true, .Side = "BOTH"}}};
  EXPECT_EQ(Read(neo_only), Expect(neo_only, want));
  want.Loader = "neoforge+forge";
  EXPECT_EQ(Read(both), Expect(both, want));
}

TEST(Read, BrokenModsFileReportsTheFirstErrorAndKeepsWhatCameBefore) {
  TempDir dir;
  const std::string jar = dir / "broken.jar";
  // The description string is never closed on the fourth input line.
  WriteJar(jar, {{"META-INF/mods.toml",
                  "[[mods]]\nmodId=\"half\"\ndisplayName=\"Half\"\ndescription=\"no end\n"
                  "[[dependencies.half]]\nmodId=\"minecraft\"\nmandatory=true\n"}});
  Mod m = Read(jar);
  EXPECT_EQ(m.Loader, "forge");
  // Parsing goes on past the bad line, so the dependency table after it is still read; the error
  // names only the first problem, together with its input line.
  EXPECT_EQ(m.Err, "mods.toml 读不懂：第 4 行：字符串没有结束的引号");
  EXPECT_EQ(m.ID, "half");
  EXPECT_EQ(m.Name, "Half");
  ASSERT_EQ(m.Deps.size(), 1u);
  EXPECT_EQ(m.Deps[0], (Dep{.ID = "minecraft", .Required = true}));
}

TEST(Read, BukkitPluginDescriptorGivesDependencies) {
  TempDir dir;
  const std::string jar = dir / "Essentials.jar";
  // CRLF ends, full-line and trailing comments, and both quote styles are stripped. depend is an
  // inline list whose empty last item is dropped. softdepend is a block list that skips a line
  // without a colon, still takes the unindented dash item, and ends at the next key, so the item
  // under commands is not a dependency. main and api-version are ignored.
  WriteJar(jar, {{"plugin.yml",
                  "# comment line\r\n"
                  "name: 'EssentialsX' # the name\r\n"
                  "main: com.earth2me.essentials.Essentials\r\n"
                  "version: \"2.20.1\"\r\n"
                  "depend: [Vault, \"ProtocolLib\" ,]\r\n"
                  "softdepend:\r\n"
                  "  - LuckPerms\r\n"
                  "  - 'PlaceholderAPI' # optional\r\n"
                  "  description text without colon\r\n"
                  "- WorldEdit\r\n"
                  "commands:\r\n"
                  "  - notadep\r\n"
                  "api-version: 1.20\r\n"}});
  // The plugin name fills both ID and Name; depend entries are required, softdepend ones are not.
  Mod want{.Loader = "plugin",
           .ID = "EssentialsX",
           .Name = "EssentialsX",
           .Version = "2.20.1",
           .Deps = {{.ID = "Vault", .Required = true},
                    {.ID = "ProtocolLib", .Required = true},
                    {.ID = "LuckPerms"},
                    {.ID = "PlaceholderAPI"},
                    {.ID = "WorldEdit"}}};
  EXPECT_EQ(Read(jar), Expect(jar, want));
}

TEST(Read, PaperPluginDescriptorIsPreferredOverPluginYml) {
  TempDir dir;
  const std::string jar = dir / "paper.jar";
  // paper-plugin.yml is used instead of plugin.yml, and its block list under depend gives required
  // deps.
  WriteJar(jar, {{"plugin.yml", "name: Legacy\nversion: 1\n"},
                 {"paper-plugin.yml", "name: Modern\nversion: 2\ndepend:\n  - Vault\n"}});
  Mod want{.Loader = "plugin",
           .ID = "Modern",
           .Name = "Modern",
           .Version = "2",
           .Deps = {{.ID = "Vault", .Required = true}}};
  EXPECT_EQ(Read(jar), Expect(jar, want));
}

TEST(Read, PluginDescriptorStopsAtAnOverlongLine) {
  TempDir dir;
  const std::string jar = dir / "long.jar";
  // The description line is just over 1 MiB. Reading stops there without an error, so the name
  // before it is kept and the version after it is never seen.
  WriteJar(jar, {{"plugin.yml", "name: Long\ndescription: " + std::string(1024 * 1024 + 10, 'x') +
                                    "\nversion: 9\n"}});
  Mod m = Read(jar);
  EXPECT_EQ(m.Name, "Long");
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Err, "");
}

TEST(Read, ProxyPluginsAreReadOnlyThroughPluginYml) {
  TempDir dir;
  const std::string bungee = dir / "bungee.jar";
  const std::string velocity = dir / "velocity.jar";
  // author has no place in Mod and is ignored; the version 3.1 is kept as text.
  WriteJar(bungee, {{"plugin.yml", "name: BungeeTab\nmain: x.Y\nversion: 3.1\nauthor: me\n"}});
  WriteJar(velocity, {{"velocity-plugin.json", R"({"id":"vtab","name":"VTab","version":"1.0"})"}});
  EXPECT_EQ(Read(bungee),
            Expect(bungee,
                   {.Loader = "plugin", .ID = "BungeeTab", .Name = "BungeeTab", .Version = "3.1"}));
  // A Velocity descriptor is none of the files the reader knows.
  EXPECT_EQ(Read(velocity), Expect(velocity, {.Loader = "unknown", .Err = kNoDescriptor}));
}

TEST(Read, JarWithoutKnownDescriptorSaysSo) {
  TempDir dir;
  const std::string plain = dir / "library.jar";
  const std::string legacy = dir / "oldmod.jar";
  // A manifest and a class file alone are not a descriptor.
  WriteJar(plain, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"a/B.class", "\xCA\xFE"}});
  // mcmod.info is not among the descriptors Read looks for.
  WriteJar(legacy, {{"mcmod.info", R"([{"modid":"old","name":"Old","version":"1.0"}])"}});
  EXPECT_EQ(Read(plain), Expect(plain, {.Loader = "unknown", .Err = kNoDescriptor}));
  EXPECT_EQ(Read(legacy), Expect(legacy, {.Loader = "unknown", .Err = kNoDescriptor}));
}

TEST(Read, FileThatIsNoZipGivesTheArchiveError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string truncated;
  {
    const std::string whole = dir / "whole.jar";
    WriteJar(whole, {{"fabric.mod.json", kFabricJson}});
    // The whole jar is read back so that a copy of it can be cut short.
    truncated = std::string(fs::file_size(whole), '\0');
    FILE* f = fopen(whole.c_str(), "rb");
    ASSERT_EQ(fread(truncated.data(), 1, truncated.size(), f), truncated.size());
    fclose(f);
    truncated.resize(truncated.size() - 30);  // the end of the central directory is gone
  }
  const std::vector<Case> cases = {
      {"plain text", "this is not a zip file at all, just some text\n"},
      {"empty file", ""},
      {"cut-off jar", truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The .disabled suffix sets Disabled, while File keeps the full name.
    const std::string jar = dir / "bad.jar.disabled";
    testing::WriteText(jar, c.bytes);
    Mod m = Read(jar);
    EXPECT_EQ(m.File, "bad.jar.disabled");
    EXPECT_TRUE(m.Disabled);
    // Size is the byte count on disk even when the content is not a zip, so the empty file gives
    // 0.
    EXPECT_EQ(m.Size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(m.Loader, "unknown");
    EXPECT_TRUE(m.Err.starts_with(kNotZip)) << m.Err;
    EXPECT_GT(m.Err.size(), std::string(kNotZip).size()) << "the archive error is missing";
  }
}

TEST(Read, MissingFileHasSizeZeroAndAnArchiveError) {
  TempDir dir;
  // Expect cannot be used because the file does not exist; File comes from the path alone and Size
  // falls back to 0.
  Mod m = Read(dir / "gone.jar");
  EXPECT_EQ(m.File, "gone.jar");
  EXPECT_EQ(m.Size, 0);
  EXPECT_TRUE(m.Err.starts_with(kNotZip)) << m.Err;
}

TEST(Read, DescriptorOverFourMebibytesCountsAsMissing) {
  TempDir dir;
  const std::string jar = dir / "huge.jar";
  // The JSON is 13 + 4 MiB + 1 bytes, which is over the limit, so Read moves on to plugin.yml as
  // if fabric.mod.json were absent.
  std::string big = "{\"id\": \"huge\"" + std::string(4 * 1024 * 1024, ' ') + "}";
  WriteJar(jar, {{"fabric.mod.json", big}, {"plugin.yml", "name: Fallback\n"}}, /*store=*/true);
  Mod m = Read(jar);
  EXPECT_EQ(m.Loader, "plugin");
  EXPECT_EQ(m.ID, "Fallback");

  // Exactly 4 MiB is still read.
  std::string edge = "{\"id\": \"edge\"}";
  // The 14-byte JSON gets 4 MiB minus 14 spaces after its brace, for a total of 4,194,304 bytes.
  edge.insert(1, std::string(4 * 1024 * 1024 - edge.size(), ' '));
  WriteJar(jar, {{"fabric.mod.json", edge}}, /*store=*/true);
  EXPECT_EQ(Read(jar).ID, "edge");
}

TEST(Read, EntryThatFailsToReadCountsAsMissing) {
  TempDir dir;
  const std::string jar = dir / "crc.jar";
  // Stored uncompressed so that the id text appears as written in the file and can be patched.
  WriteJar(jar, {{"fabric.mod.json", "{\"id\": \"crcmod_original\"}"}, {"plugin.yml", "name: P\n"}},
           /*store=*/true);
  // Both strings are 15 bytes, so every size stays the same and only the content stops matching
  // the entry's stored CRC-32. The failed read makes Read fall back to plugin.yml.
  testing::PatchBytes(jar, "crcmod_original", "crcmod_damaged_");
  Mod m = Read(jar);
  EXPECT_EQ(m.Loader, "plugin");
  EXPECT_EQ(m.ID, "P");
}

TEST(Read, LaterEntryOfTheSameNameWins) {
  TempDir dir;
  const std::string jar = dir / "dup.jar";
  WriteJar(
      jar,
      {{"fabric.mod.json", "{\"id\": \"first\"}"}, {"fabric.mod.jsoX", "{\"id\": \"second\"}"}},
      /*store=*/true);
  // Patching the second entry to the same 15-byte name gives the archive two entries called
  // fabric.mod.json, and Read takes the later one.
  testing::PatchBytes(jar, "fabric.mod.jsoX", "fabric.mod.json");
  EXPECT_EQ(Read(jar).ID, "second");
}

}  // namespace
}  // namespace th::modinfo
