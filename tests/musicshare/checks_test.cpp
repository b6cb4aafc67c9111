/*
 * Table-driven checks of the music-sharing helpers and the Service methods. The helpers covered
 * are which core and game version pairs can host the bridge, how version strings split into
 * numbers and compare, and how a mod's version is read from a TOML descriptor. The Service tests
 * cover how voice chat jars in a server's mods folder are found and cached, and how the voice
 * config, capability view, sources view and saved settings behave. Service tests run over
 * MusicServiceTest, which registers server folders under a temporary directory and builds each
 * Service from deps(). Building a second Service over the same deps shows what the first one
 * saved.
 */
#include "musicshare/checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/config.h"
#include "fixture.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Core names are matched case-sensitively: "NeoForge" falls to the generic message while
// "neoforge" is judged by version. "mohist" shares forge's threshold and message, and "banner"
// shares fabric's refusal.
TEST(MusicSupport, CoresAndVersions) {
  // Reasons are compared as exact text, so any change of wording in supportOf must be made here
  // too.
  const std::string neoOld =
      "桥接模组要 NeoForge 1.20.5 或更新（这台是 1.20.4）：更早的 NeoForge 读的是旧的 mods.toml，"
      "模组会加载失败";
  const std::string forgeOld =
      "桥接模组要 Forge 1.20.1 或更新（这台是 1.20）：更早的 Forge 没有它用的加载方式";
  const std::string fabric = "Fabric 版的桥接模组还没做，现在只支持 NeoForge 和 Forge 服";
  const std::string other = "音乐共享要用 Simple Voice Chat 和桥接模组，只支持 NeoForge、Forge 服";
  struct Case {
    std::string core, mc;
    bool ok;
    std::string reason;
  } cases[] = {
      {"neoforge", "1.20.4", false, neoOld}, {"neoforge", "1.20.5", true, ""},
      {"neoforge", "1.20.6", true, ""},      {"neoforge", "1.21.1", true, ""},
      {"forge", "1.20", false, forgeOld},    {"forge", "1.20.1", true, ""},
      {"mohist", "1.20", false, forgeOld},   {"mohist", "1.20.1", true, ""},
      {"fabric", "1.21.1", false, fabric},   {"banner", "1.20.1", false, fabric},
      {"NeoForge", "1.21.1", false, other},  {"paper", "1.21.1", false, other},
      {"", "1.21.1", false, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core + " " + c.mc);
    // Every accepted case expects an empty reason, so supportOf never returns a message alongside
    // success.
    auto [ok, reason] = supportOf(c.core, c.mc);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(reason, c.reason);
  }
  // A version without numbers is older than any threshold.
  EXPECT_FALSE(supportOf("neoforge", "").first);
  // "24w14a" parses to {24}, and 24 already exceeds the leading 1 of 1.20.5, so this string counts
  // as new enough.
  EXPECT_TRUE(supportOf("neoforge", "24w14a").first);
}

// versionParts keeps leading dot-separated numbers: "1.20.5-pre1" gives {1,20,5} because the piece
// "5-pre1" still yields 5. "1..2" stops at the empty piece after 1, and "x.1" yields nothing at
// all.
TEST(MusicSupport, VersionParts) {
  struct Case {
    std::string v;
    std::vector<int64_t> parts;
  } cases[] = {
      {"1.20.5-pre1", {1, 20, 5}}, {"1..2", {1}}, {"", {}}, {"24w14a", {24}},
      {"1.21", {1, 21}},           {"x.1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(versionParts(c.v), c.parts);
  }
  // Neither order of 1.20 and 1.20.0 counts as less, so a missing trailing part compares like a
  // zero.
  EXPECT_FALSE(versionLess("1.20", "1.20.0"));
  EXPECT_FALSE(versionLess("1.20.0", "1.20"));
  EXPECT_TRUE(versionLess("1.20.4", "1.20.5"));
  // Parts are compared as numbers from the left, not by count: 21 beats 20 before the third part
  // matters.
  EXPECT_FALSE(versionLess("1.21", "1.20.5"));
  // An empty parts list is less than any version, which is why an empty game version is refused by
  // supportOf.
  EXPECT_TRUE(versionLess("", "1.20.1"));
}

// tomlModVersion returns the version from the [[mods]] table whose modId matches, plus whether
// that table was found. found can be true with an empty version when the value is unquoted, and a
// placeholder comes back verbatim for the caller to deal with.
TEST(MusicSupport, TomlModVersion) {
  struct Case {
    std::string name, data;
    std::string version;
    bool found;
  } cases[] = {
      {"one table", "[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.0\"\n", "2.5.0", true},
      {"second table",
       "[[mods]]\r\nmodId = 'other'\r\nversion = '1'\r\n[[mods]]\r\n  modId = \"voicechat\"  # "
       "c\r\n"
       "  version = \"1.21.1-2.5.26\"\r\n[[dependencies.voicechat]]\r\nmodId=\"x\"\r\n",
       "1.21.1-2.5.26", true},
      {"modId outside a mods table", "modId=\"voicechat\"\nversion=\"9\"\n", "", false},
      {"other table name", "[mods]\nmodId=\"voicechat\"\nversion=\"9\"\n", "", false},
      {"unquoted value", "[[mods]]\nmodId=\"voicechat\"\nversion=3\n", "", true},
      {"key case matters", "[[mods]]\nmodid=\"voicechat\"\n", "", false},
      {"placeholder", "[[mods]]\nmodId=\"voicechat\"\nversion=\"${file.jarVersion}\"\n",
       "${file.jarVersion}", true},
      {"a line too long ends the reading",
       "[[mods]]\n#" + std::string(70000, 'x') + "\nmodId=\"voicechat\"\n", "", false},
  };
  // The second case shows that CRLF endings, single quotes, indentation, trailing # comments and a
  // later dependencies table are tolerated. The last case shows that an overlong line stops the
  // reading, so a modId after it is never seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [version, found] = tomlModVersion(c.data, "voicechat");
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(found, c.found);
  }
}

// Each case writes one jar into a fresh server's mods folder and compares the whole SVCInfo as
// JSON. Detection goes by the jar's descriptor, not its name, so "vc.jar" is found. A forge
// placeholder version falls back to the manifest's Implementation-Version and is empty without
// one. A .disabled jar is only listed, the bridge-named jar is ignored, and a jar with another
// modId gives an empty result.
TEST_F(MusicServiceTest, DetectSVCOverJars) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<testsupport::ZipItem> items;
    SVCInfo want;
  } cases[] = {
      {"neoforge",
       "voicechat-neoforge-1.21.1-2.5.26.jar",
       svcEntries("neoforge", "1.21.1-2.5.26"),
       {true, "voicechat-neoforge-1.21.1-2.5.26.jar", "1.21.1-2.5.26", "neoforge", {}}},
      {"forge placeholder with manifest",
       "vc.jar",
       svcEntries("forge", "${file.jarVersion}", "1.20.1-2.5.0"),
       {true, "vc.jar", "1.20.1-2.5.0", "forge", {}}},
      {"forge placeholder without manifest",
       "vc.jar",
       svcEntries("forge", "${file.jarVersion}"),
       {true, "vc.jar", "", "forge", {}}},
      {"fabric",
       "voicechat-fabric.jar",
       svcEntries("fabric", "2.5.1"),
       {true, "voicechat-fabric.jar", "2.5.1", "fabric", {}}},
      {"disabled only",
       "voicechat-x.jar.disabled",
       svcEntries("neoforge", "1"),
       {false, "", "", "", {"voicechat-x.jar.disabled"}}},
      {"bridge prefix in any case",
       "Tarnhold-Duravuravad-voicechat.jar",
       svcEntries("neoforge", "1"),
       {}},
      {"other mod", "jei.jar", {{"META-INF/neoforge.mods.toml", "[[mods]]\nmodId=\"jei\"\n"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, so every case gets its own server folder and never sees an
    // earlier case's jar.
    auto dir = addServer("s-" + std::to_string(&c - cases));
    fs::create_directories(dir / "mods");
    testsupport::WriteZip(dir / "mods" / c.file, c.items);
    // A new Service for each case keeps the scan cache of earlier cases out of the result.
    Service s(deps());
    EXPECT_EQ(util::Dump(ToJson(s.detectSVC(dir))), util::Dump(ToJson(c.want)));
  }
}

// Among two valid jars, the one with "voice" in its name wins over an alphabetically earlier
// renamed one. A folder named like a jar and a .jar that is not a zip are skipped without error.
// The disabled jar is listed even with upper-case letters in its name and extension.
TEST_F(MusicServiceTest, DetectSVCPrefersVoiceNamesAndListsDisabledJars) {
  auto dir = addServer("neo");
  fs::create_directories(dir / "mods" / "voicechat-folder.jar");  // folders are skipped
  testsupport::WriteZip(dir / "mods" / "aaa-renamed.jar", svcEntries("neoforge", "1.0"));
  testsupport::WriteZip(dir / "mods" / "my-voice.jar", svcEntries("neoforge", "2.0"));
  testsupport::WriteZip(dir / "mods" / "VoiceChat-old.JAR.disabled", svcEntries("neoforge", "0"));
  fs::create_directories(dir / "mods" / "junk");
  ASSERT_TRUE(util::WriteFileAtomic(dir / "mods" / "not-a-zip.jar", "plain text").ok());
  Service s(deps());
  SVCInfo got = s.detectSVC(dir);
  EXPECT_EQ(got.file, "my-voice.jar");
  EXPECT_EQ(got.version, "2.0");
  EXPECT_THAT(got.disabled, ElementsAre("VoiceChat-old.JAR.disabled"));
  // A server folder that does not exist yields not-installed rather than an error.
  EXPECT_FALSE(s.detectSVC(tmp_.path() / "nowhere").installed);
}

// The scan cache is keyed on a jar's size and last-write time. After each rewrite the test
// restores the old time, so size is the only thing that can differ.
TEST_F(MusicServiceTest, DetectSVCReusesScansUntilTheJarChanges) {
  auto dir = addServer("neo");
  const auto jar = dir / "mods" / "voicechat.jar";
  fs::create_directories(jar.parent_path());
  testsupport::WriteZip(jar, svcEntries("neoforge", "1.0"));
  Service s(deps());
  ASSERT_TRUE(s.detectSVC(dir).installed);
  // Same size and time, other bytes: the cached scan answers without opening the jar.
  const auto size = fs::file_size(jar);
  const auto time = fs::last_write_time(jar);
  ASSERT_TRUE(util::WriteFileAtomic(jar, std::string(size, 'x')).ok());
  // Restoring the old time hides the rewrite from the cache check, which is what lets the stale
  // scan answer.
  fs::last_write_time(jar, time);
  EXPECT_TRUE(s.detectSVC(dir).installed);
  // Another size is noticed.
  ASSERT_TRUE(util::WriteFileAtomic(jar, std::string(size + 1, 'x')).ok());
  fs::last_write_time(jar, time);
  // The rewritten jar is all 'x' bytes and not a zip, so the fresh scan finds no mod.
  EXPECT_FALSE(s.detectSVC(dir).installed);
  // Scans of jars gone from the folder are dropped at the next walk.
  fs::remove(jar);
  s.detectSVC(dir);
  // svcCache is guarded by mu, so the lock is taken before inspecting it.
  std::lock_guard lock(s.mu);
  EXPECT_THAT(s.svcCache, IsEmpty());
}

// With no file, readVoiceConfig reports found=false, port 24454 and the relative config path. With
// a file, a non-numeric port falls back to 24454, a negative port is kept as given, and spaces and
// CR are tolerated. voice_host is trimmed of its surrounding spaces.
TEST_F(MusicServiceTest, ReadVoiceConfig) {
  auto dir = addServer("neo");
  VoiceConfig none = readVoiceConfig(dir);
  EXPECT_EQ(
      util::Dump(ToJson(none)),
      R"({"found":false,"port":24454,"voiceHost":"","path":"config/voicechat/voicechat-server.properties"})");
  EXPECT_EQ(svcConfigPath(dir), dir / "config/voicechat/voicechat-server.properties");
  struct Case {
    std::string text;
    int port;
    std::string host;
  } cases[] = {
      {"port=24455\nvoice_host=  a.example.com:1 \n", 24455, "a.example.com:1"},
      {"port=abc\n", 24454, ""},
      {"port=-1\n", -1, ""},
      {"# only a comment\n", 24454, ""},
      {"port= 30000 \r\n", 30000, ""},
  };
  // The folder is made once, and each case then overwrites the same properties file.
  fs::create_directories(svcConfigPath(dir).parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(util::WriteFileAtomic(svcConfigPath(dir), c.text).ok());
    VoiceConfig vc = readVoiceConfig(dir);
    EXPECT_TRUE(vc.found);
    EXPECT_EQ(vc.port, c.port);
    EXPECT_EQ(vc.voiceHost, c.host);
  }
}

// capability joins system and version with a full-width bracket pair and names the mode "process".
// The warning text is filled in even when warn is false. With the default Detect, every string
// except the warning is empty.
TEST_F(MusicServiceTest, CapabilityNamesTheSystemAndMode) {
  Deps d = deps();
  d.Detect = [] {
    return music::Capability{.System = "PulseAudio", .Version = "16.1", .Mode = music::ModeProcess};
  };
  Service s(d);
  CapView v = s.capability();
  EXPECT_EQ(v.os, "PulseAudio（16.1）");
  EXPECT_EQ(v.mode, "process");
  EXPECT_FALSE(v.warn);
  EXPECT_EQ(v.warning, ErrSystemNotConfirmed.message());
  Service none(deps());
  EXPECT_EQ(
      util::Dump(ToJson(none.capability())),
      R"({"os":"","mode":"","warn":false,"warning":")" + ErrSystemNotConfirmed.message() + "\"}");
}

// When sources fail, the error is reported and devices are still listed. When sources succeed,
// executables named java, java.exe or javaw.exe in any letter case are dropped, and Path is not
// part of the view. A failing device list gives empty devices plus its error.
TEST_F(MusicServiceTest, SourcesHideJavaAndKeepTheFirstError) {
  Deps d = deps();
  d.ListSources = [] { return Result<std::vector<music::Source>>(Errorf("列不出声音来源")); };
  d.ListDevices = [] {
    return Result<std::vector<music::Device>>(
        std::vector<music::Device>{{.ID = "sink.1", .Name = "耳机", .Default = true}});
  };
  Service failing(d);
  SourcesView v = failing.Sources();
  EXPECT_EQ(v.error, "列不出声音来源");
  ASSERT_EQ(v.devices.size(), 1u);

  d.ListSources = [] {
    return Result<std::vector<music::Source>>(std::vector<music::Source>{
        {.PID = 7, .Exe = "JAVA.EXE"},
        {.PID = 8, .Exe = "javaw.exe"},
        {.PID = 9, .Exe = "java"},
        {.PID = 10,
         .Exe = "vlc",
         .Path = "/usr/bin/vlc",
         .Name = "VLC",
         .Playing = true,
         .Peak = 0.5f,
         .Devices = {"耳机（默认）"}},
    });
  };
  d.ListDevices = [] { return Result<std::vector<music::Device>>(Errorf("列不出设备")); };
  Service s(d);
  {
    // set is guarded by mu. It is changed directly to show Sources echoing SystemConfirmed and the
    // chosen Device even when that device is not listed.
    std::lock_guard lock(s.mu);
    s.set.SystemConfirmed = true;
    s.set.Device = "sink.2";
  }
  EXPECT_EQ(util::Dump(ToJson(s.Sources())),
            R"({"capability":{"os":"","mode":"","warn":false,"warning":")" +
                ErrSystemNotConfirmed.message() +
                R"("},"systemConfirmed":true,"sources":[{"pid":10,"exe":"vlc","name":"VLC",)"
                R"("playing":true,"peak":0.5,"devices":["耳机（默认）"]}],"devices":[],)"
                R"("device":"sink.2","error":"列不出设备"})");
}

// An out-of-range volume returns 400 before anything is written, so neither the bridge config nor
// the settings file exists afterwards. Both ends, 0 and 200, are accepted and read back by a fresh
// Service. An unknown server gives 404.
TEST_F(MusicServiceTest, SetSettingsChecksVolumeBeforeWriting) {
  auto dir = addServer("neo");
  Service s(deps());
  for (int bad : {201, -1}) {
    SCOPED_TRACE(bad);
    Status st = s.SetSettings("neo", std::string("Steve"), bad);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code(), 400);
    EXPECT_EQ(st.error().message(), "音量要在 0 到 200 之间");
  }
  EXPECT_FALSE(fs::exists(bridge::ConfigPath(dir)));
  EXPECT_FALSE(fs::exists(s.settingsPath()));
  for (int good : {0, 200}) {
    ASSERT_TRUE(s.SetSettings("neo", std::nullopt, good).ok());
    Service again(deps());
    EXPECT_EQ(again.set.volume("neo"), good);
  }
  Status missing = s.SetSettings("ghost", std::nullopt, 50);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), 404);
  EXPECT_EQ(missing.error().message(), "服务器「ghost」不存在");
}

// Exclude text is split on full-width and ASCII commas and spaces, and a name repeated in other
// letter case is dropped in favour of its first spelling: "Steve，Alex steve" becomes "Steve,Alex".
// The first write creates the bridge file enabled, with a token at least kMinToken long.
TEST_F(MusicServiceTest, SetSettingsExcludeCreatesTheBridgeFile) {
  auto dir = addServer("neo");
  Service s(deps());
  ASSERT_TRUE(s.SetSettings("neo", std::string("Steve，Alex steve"), std::nullopt).ok());
  auto cfg = bridge::ReadConfig(dir);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Exclude, "Steve,Alex");
  EXPECT_TRUE(cfg->Enabled);
  EXPECT_GE(cfg->Token.size(), bridge::kMinToken);
  // An existing file only changes its exclude line; an empty text clears it.
  const std::string token = cfg->Token;
  ASSERT_TRUE(s.SetSettings("neo", std::string(""), std::nullopt).ok());
  EXPECT_EQ(bridge::ReadConfig(dir)->Exclude, "");
  EXPECT_EQ(bridge::ReadConfig(dir)->Token, token);
  // A value containing '=' is refused with 400.
  Status bad = s.SetSettings("neo", std::string("a=b"), std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), 400);
}

// The inner scope destroys the first Service, so the second can only learn of the confirmation
// from what was saved. It sees it both in its settings and in the Sources view.
TEST_F(MusicServiceTest, ConfirmSystemIsKept) {
  {
    Service s(deps());
    ASSERT_TRUE(s.ConfirmSystem().ok());
  }
  Service again(deps());
  EXPECT_TRUE(again.set.SystemConfirmed);
  EXPECT_TRUE(again.Sources().systemConfirmed);
}

}  // namespace
}  // namespace th::musicshare::testing
