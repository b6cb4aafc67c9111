/*
 * Tests for the bridge mod jars built into the program. Each variant's embedded bytes and recorded
 * SHA-256 are checked against the build output, and each jar's descriptors and class versions are
 * checked. The tests also cover how InspectJar and InstallJar treat a mods folder that may hold
 * older, foreign or altered copies.
 */
#include "bridge/jar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "fixtures/binary_dir.h"
#include "modinfo/jar.h"
#include "modinfo/modinfo.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::bridge {
namespace {

namespace fs = std::filesystem;

fs::path BuiltJar(std::string_view name) {
  return fs::path(th::testing::TestBinaryDir()) / "src/bridge/jar" / name;
}

// The digest as the system's own tool computes it.
std::string Sha256sum(const fs::path& file) {
  // sha256sum prints the hex digest first, so its first 64 characters are the digest. If popen
  // fails, an empty string comes back and the comparison fails.
  std::string out;
  FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[128];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out.substr(0, 64);
}

std::string Installed(std::string_view variant) { return jarFile(variant)->installed; }

TEST(Jar, EmbeddedBuildsMatchTheBuiltFilesAndTheirDigests) {
  for (auto [variant, file] : {std::pair{"main", "tarnhold-duravuravad.jar"},
                               std::pair{"javafml", "tarnhold-duravuravad-javafml.jar"}}) {
    SCOPED_TRACE(variant);
    auto bytes = Jar(variant);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*util::ReadFile(BuiltJar(file)), *bytes);
    EXPECT_EQ(jarFile(variant)->sha256, Sha256sum(BuiltJar(file)));
  }
  // The empty variant gives the main build's installed name.
  EXPECT_EQ(Installed(""), "tarnhold-duravuravad-0.2.0.jar");
  EXPECT_EQ(Installed("javafml"), "tarnhold-duravuravad-javafml-0.2.0.jar");
  auto other = jarFile("fabric");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "未知的加载方式 \"fabric\"");
}

TEST(Jar, BuildsCarryTheDescriptorsAndJava8Classes) {
  for (auto [file, loader, entries] :
       {std::tuple{"tarnhold-duravuravad.jar", "lowcodefml", false},
        std::tuple{"tarnhold-duravuravad-javafml.jar", "javafml", true}}) {
    SCOPED_TRACE(file);
    auto jar = modinfo::Jar::Open(BuiltJar(file).string());
    ASSERT_TRUE(jar);
    auto toml = jar->Read("META-INF/mods.toml");
    ASSERT_TRUE(toml);
    // The two builds differ in the modLoader of mods.toml and in whether the Forge and NeoForge
    // entry classes are packed. Only neoforge.mods.toml must lack displayTest.
    EXPECT_NE(toml->find(std::string("modLoader=\"") + loader + "\""), std::string::npos);
    EXPECT_NE(toml->find("displayTest=\"IGNORE_SERVER_VERSION\""), std::string::npos);
    auto neo = jar->Read("META-INF/neoforge.mods.toml");
    ASSERT_TRUE(neo);
    EXPECT_NE(neo->find("type=\"required\""), std::string::npos);
    EXPECT_EQ(neo->find("displayTest"), std::string::npos);
    auto manifest = jar->Read("META-INF/MANIFEST.MF");
    ASSERT_TRUE(manifest);
    EXPECT_NE(manifest->find("Implementation-Title: Tarnhold Voice Bridge"), std::string::npos);
    EXPECT_NE(manifest->find("Implementation-Version: 0.2.0"), std::string::npos);
    EXPECT_TRUE(jar->Has("pack.mcmeta"));
    EXPECT_EQ(jar->Has("dev/tarnhold/duravuravad/ForgeEntry.class"), entries);
    EXPECT_EQ(jar->Has("dev/tarnhold/duravuravad/NeoForgeEntry.class"), entries);
    EXPECT_FALSE(jar->Has("de/maxhenkel/voicechat/api/VoicechatPlugin.class"));  // never packed
    for (const char* cls : {"dev/tarnhold/duravuravad/BridgePlugin.class",
                            "dev/tarnhold/duravuravad/ControlServer.class"}) {
      auto bytes = jar->Read(cls);
      ASSERT_TRUE(bytes) << cls;
      ASSERT_GE(bytes->size(), 8u);
      // Byte 7 of a class file is the low byte of its major version, and 52 is Java 8.
      EXPECT_EQ(static_cast<unsigned char>((*bytes)[7]), 52) << cls;  // Java 8
    }
    // The program's own mod reader understands the descriptors.
    modinfo::Mod m = modinfo::Read(BuiltJar(file).string());
    EXPECT_EQ(m.ID, "tarnhold_duravuravad");
    EXPECT_EQ(m.Version, "0.2.0");
    EXPECT_EQ(m.Name, "Tarnhold Voice Bridge");
    bool needs_voicechat = false;
    for (const auto& d : m.Deps) needs_voicechat |= d.ID == "voicechat" && d.Required;
    EXPECT_TRUE(needs_voicechat);
  }
}

TEST(IsOurs, NameRules) {
  // The match ignores case. A name ending in ".disabled" does not match, and with the second
  // argument true even a matching name is refused.
  EXPECT_TRUE(isOurs("tarnhold-duravuravad-0.1.0.jar"));
  EXPECT_TRUE(isOurs("Tarnhold-DuravUravad.JAR"));
  EXPECT_FALSE(isOurs("tarnhold-duravuravad-0.2.0.jar.disabled"));
  EXPECT_FALSE(isOurs("tarnhold-duravuravad-0.2.0.jar", true));
  EXPECT_FALSE(isOurs("voicechat-forge.jar"));
}

TEST(InspectJar, AMissingFolderIsEmptyWithoutError) {
  testsupport::ScopedTempDir tmp;
  auto st = InspectJar(tmp.path() / "mods");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->installed);
  EXPECT_FALSE(st->current);
  // A missing mods folder is not an error. The status is all false, but the JSON still carries the
  // embedded version.
  EXPECT_EQ(ToJson(*st).dump(), R"({"installed":false,"current":false,"version":"0.2.0"})");
}

TEST(InstallJar, IntoAnEmptyFolderWritesTheMainBuild) {
  testsupport::ScopedTempDir tmp;
  const fs::path mods = tmp.path() / "mods";
  // The mods folder does not exist beforehand, so InstallJar creates it. The empty variant
  // installs the main build.
  auto done = InstallJar(mods, "");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->removed.empty());
  EXPECT_EQ(done->status.file, "tarnhold-duravuravad-0.2.0.jar");
  EXPECT_EQ(done->status.variant, "main");
  EXPECT_TRUE(done->status.current);
  EXPECT_EQ(Sha256sum(mods / "tarnhold-duravuravad-0.2.0.jar"), jarFile("main")->sha256);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(mods)) ++entries;
  // Exactly one entry must remain, which shows the write leaves no temporary file behind.
  EXPECT_EQ(entries, 1);  // no temporary file left
}

TEST(InstallJar, ReplacesOldAndForeignFilesOfOurs) {
  testsupport::ScopedTempDir tmp;
  const fs::path mods = tmp.path() / "mods";
  fs::create_directories(mods);
  ASSERT_TRUE(util::WriteFile(mods / "tarnhold-duravuravad-0.1.0.jar", "old"));
  ASSERT_TRUE(util::WriteFile(mods / "voicechat-forge.jar", "svc"));
  ASSERT_TRUE(util::WriteFile(mods / "tarnhold-duravuravad-0.2.0.jar", *Jar("main")));
  auto before = InspectJar(mods);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->file, "tarnhold-duravuravad-0.2.0.jar");
  // The right build is present, yet current is false while an older file of ours also remains. The
  // foreign voicechat jar is not listed.
  EXPECT_FALSE(before->current);
  EXPECT_EQ(before->others, std::vector<std::string>{"tarnhold-duravuravad-0.1.0.jar"});

  // Both builds: the first by name becomes `file`; installing javafml deletes the main one.
  ASSERT_TRUE(util::WriteFile(mods / "tarnhold-duravuravad-javafml-0.2.0.jar", *Jar("javafml")));
  auto both = InspectJar(mods);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->file, "tarnhold-duravuravad-0.2.0.jar");
  auto done = InstallJar(mods, "javafml");
  ASSERT_TRUE(done) << done.error().message();
  // Our other files are removed in name order. The foreign jar stays.
  EXPECT_EQ(done->removed, (std::vector<std::string>{"tarnhold-duravuravad-0.1.0.jar",
                                                     "tarnhold-duravuravad-0.2.0.jar"}));
  EXPECT_EQ(done->status.variant, "javafml");
  EXPECT_TRUE(done->status.current);
  EXPECT_TRUE(fs::exists(mods / "voicechat-forge.jar"));

  // A file named like the build but with other content is not it, and is replaced.
  ASSERT_TRUE(util::WriteFile(mods / "tarnhold-duravuravad-javafml-0.2.0.jar", "tampered"));
  auto tampered = InspectJar(mods);
  ASSERT_TRUE(tampered);
  // A file with the build's name but other content is not taken as the build. It goes into others,
  // and the next install replaces it.
  EXPECT_TRUE(tampered->file.empty());
  EXPECT_EQ(tampered->others, std::vector<std::string>{"tarnhold-duravuravad-javafml-0.2.0.jar"});
  auto again = InstallJar(mods, "javafml");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->status.current);
}

TEST(InstallJar, AnUnknownVariantWritesNothing) {
  testsupport::ScopedTempDir tmp;
  auto done = InstallJar(tmp.path() / "mods", "fabric");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "未知的加载方式 \"fabric\"");
  // The variant is checked before the folder is created, so an unknown one leaves nothing on disk.
  EXPECT_FALSE(fs::exists(tmp.path() / "mods"));
}

}  // namespace
}  // namespace th::bridge
