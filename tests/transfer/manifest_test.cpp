/*
 * Unit tests for the manifest helpers and for reading manifests from packs. They cover
 * version-string validation, byte and list formatting, the first rule Manifest::check breaks, JSON
 * field order and lenient decoding, and the error texts of ReadManifest. They also cover packPort
 * and Summarize on packs built with WritePack, and the EULA line parser. The PackRead fixture
 * gives each pack test its own temporary folder.
 */
#include "transfer/manifest.h"

#include <gtest/gtest.h>

#include "modinfo/modinfo.h"
#include "support/scoped_temp_dir.h"
#include "transfer/pack_builder.h"
#include "util/files.h"

namespace th::transfer {
namespace {

using testing::Entry;
using testing::GoodManifest;
using testing::WritePack;

// The empty string passes. Trailing whitespace or a newline, "..", a leading dot, "/", ":" and
// more than 64 characters all fail; "+" is allowed.
TEST(Manifest, VersionLikeTable) {
  struct Case {
    std::string v;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"1.20.1", true},
      {"25w14a", true},
      {"", true},
      {"1.20.1 ", false},
      {"1..20", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'a'), true},
      {".1", false},
      {"1.20+build.3", true},
      {"1.20/../x", false},
      {"a:b", false},
      {"1.20\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(versionLike(c.v), c.ok);
  }
}

TEST(Manifest, FmtBytesAndShortList) {
  // Values below 1024 print as whole bytes, negatives included. From 1024 each unit step divides
  // by 1024 and shows one decimal, so 1048576 prints as "1.0 MB".
  EXPECT_EQ(fmtBytes(1023), "1023 B");
  EXPECT_EQ(fmtBytes(-5), "-5 B");
  EXPECT_EQ(fmtBytes(1024), "1.0 KB");
  EXPECT_EQ(fmtBytes(1048576), "1.0 MB");
  EXPECT_EQ(fmtBytes(1073741824), "1.0 GB");
  std::vector<std::string> names;
  for (int i = 1; i <= 13; ++i) names.push_back("n" + std::to_string(i));
  // With a limit of 12, 13 names print the first 12 followed by "等 13 项", which gives the full
  // count. Exactly 12 names print with no suffix.
  EXPECT_EQ(shortList(names, 12), "n1、n2、n3、n4、n5、n6、n7、n8、n9、n10、n11、n12 等 13 项");
  names.pop_back();
  EXPECT_EQ(shortList(names, 12), "n1、n2、n3、n4、n5、n6、n7、n8、n9、n10、n11、n12");
  // firstSeg also splits on a backslash, so Windows-style paths give their top folder.
  EXPECT_EQ(firstSeg("mods\\a.jar"), "mods");
  EXPECT_EQ(firstSeg("server.jar"), "server.jar");
}

// Cases where the check should pass have an empty `want`. A missing version and a missing mode
// give the same message. Mode matching is case-sensitive ("Handover" fails). A name of only spaces
// counts as missing. "distributable" is accepted as a mode.
TEST(Manifest, CheckReportsTheFirstBrokenRule) {
  struct Case {
    const char* what;
    std::function<void(Manifest&)> change;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"good", [](Manifest&) {}, ""},
      {"newer", [](Manifest& m) { m.FormatVersion = 2; },
       "这是用更新版本的 Tarnhold 导出的交接包（清单版本 2，本程序支持 1），请先升级 Tarnhold"},
      {"no version", [](Manifest& m) { m.FormatVersion = 0; },
       "manifest.json 缺少版本或模式信息，这可能不是 Tarnhold 的交接包"},
      {"no mode", [](Manifest& m) { m.Mode.clear(); },
       "manifest.json 缺少版本或模式信息，这可能不是 Tarnhold 的交接包"},
      {"capital mode", [](Manifest& m) { m.Mode = "Handover"; }, "不认识的交接包类型：Handover"},
      {"core", [](Manifest& m) { m.Core.Core = "spong"; },
       "交接包里的服务端类型 \"spong\" 不被这个版本支持"},
      {"name", [](Manifest& m) { m.Instance.Name = "  "; }, "manifest 里没有服务器信息"},
      {"mc", [](Manifest& m) { m.Core.MC = "1..20"; },
       "交接包里的Minecraft 版本写法不对：\"1..20\""},
      {"build", [](Manifest& m) { m.Core.Build = "a/b"; }, "交接包里的构建版本写法不对：\"a/b\""},
      {"distributable", [](Manifest& m) { m.Mode = "distributable"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = GoodManifest();
    c.change(m);
    Status s = m.check();
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

TEST(Manifest, JSONKeepsItsKeyOrderAndNullLists) {
  Manifest m = GoodManifest();
  OrderedJson j = ManifestJSON(m);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"formatVersion", "mode", "tarnholdVersion",
                                            "exportedAt", "instance", "core", "mods", "plugins",
                                            "worldBytes", "excluded", "full", "counts"}));
  EXPECT_TRUE(j["mods"].is_null());
  EXPECT_TRUE(j["plugins"].is_null());
  modinfo::Mod mod;
  mod.ID = "sodium";
  // addMod sorts by the path's top folder: "mods/" goes to Mods and "plugins/" to Plugins, while
  // "config/" lands in neither list. Only the base file name is stored, and an empty id is left
  // out of the JSON.
  m.addMod("mods/sodium.jar", 10, mod, "ab");
  m.addMod("plugins/x.jar", 3, modinfo::Mod{}, "cd");
  m.addMod("config/y.jar", 3, modinfo::Mod{}, "ef");
  j = ManifestJSON(m);
  EXPECT_EQ(j["mods"].dump(), R"([{"file":"sodium.jar","id":"sodium","sha1":"ab","size":10}])");
  EXPECT_EQ(j["plugins"].dump(), R"([{"file":"x.jar","sha1":"cd","size":3}])");

  // Round trip, and the lenient reading: keys in any case, unknown keys, null lists.
  auto back = DecodeManifest(EncodeManifest(m));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Mods.size(), 1u);
  EXPECT_EQ(back->ExportedAt, m.ExportedAt);
  // Key names match in any letter case, unknown keys are ignored, and a null list decodes as
  // empty.
  auto lenient = DecodeManifest(
      R"({"FormatVersion":1,"MODE":"handover","mods":null,"extra":[1],"core":{"Core":"paper","mc":"1.20.1"},"instance":{"Name":"x"}})");
  ASSERT_TRUE(lenient.ok()) << lenient.error().message();
  EXPECT_EQ(lenient->Mode, "handover");
  EXPECT_EQ(lenient->Core.Core, "paper");
  EXPECT_EQ(lenient->Instance.Name, "x");
  EXPECT_TRUE(lenient->Mods.empty());
  // A formatVersion given as a string, or a top-level array, is rejected as a decode error rather
  // than coerced.
  EXPECT_FALSE(DecodeManifest(R"({"formatVersion":"1"})").ok());
  EXPECT_FALSE(DecodeManifest(R"([1])").ok());
}

class PackRead : public ::testing::Test {
 protected:
  testsupport::ScopedTempDir dir_;
  std::string Path(const std::string& name) { return (dir_.path() / name).string(); }
};

TEST_F(PackRead, ManifestErrors) {
  const std::string plain = Path("plain.zip");
  // A plain zip with no manifest entry.
  WritePack(plain, {{.name = "a.txt", .content = "x"}}, std::nullopt);
  auto r = ReadManifest(plain);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "交接包里没有 manifest.json，可能是普通 zip 或损坏的交接包");

  const std::string junk = Path("junk.thpack");
  ASSERT_TRUE(util::WriteFile(junk, "not a zip at all, not even close").ok());
  r = ReadManifest(junk);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("打不开这个交接包（")) << r.error().message();

  const std::string big = Path("big.thpack");
  // The manifest is one byte over kMaxManifestBytes, made of deflated spaces so the stored entry
  // stays small. The size limit still rejects it.
  WritePack(big,
            {{.name = "manifest.json",
              .content = std::string(kMaxManifestBytes + 1, ' '),
              .deflate = true}},
            std::nullopt);
  r = ReadManifest(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "manifest.json 大小异常，这可能不是 Tarnhold 的交接包");

  const std::string bad = Path("bad.thpack");
  WritePack(bad, {{.name = "manifest.json", .content = "{"}}, std::nullopt);
  r = ReadManifest(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("manifest.json 解析失败（")) << r.error().message();
}

// packPort gives 0 when server.properties is missing, non-numeric or zero. Trailing spaces and
// spaces around "=" are accepted, and the first server-port line wins (25570, not 1).
TEST_F(PackRead, SummaryAndPortTable) {
  struct Case {
    std::optional<std::string> props;
    int64_t port;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},
      {"server-port=abc\n", 0},
      {"server-port=0\n", 0},
      {"server-port=25565   \n", 25565},
      {"motd=x\nserver-port = 25570\nserver-port=1\n", 25570},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.props.value_or("(none)"));
    std::vector<Entry> entries = {{.name = "instance/world/level.dat", .content = "L"}};
    if (c.props) entries.push_back({.name = "instance/server.properties", .content = *c.props});
    const std::string pack = Path("p.thpack");
    WritePack(pack, entries);
    EXPECT_EQ(packPort(pack), c.port);
  }
  Manifest m = GoodManifest();
  m.Core.Build.clear();
  m.Mods = {ModEntry{.File = "a.jar"}, ModEntry{.File = "b.jar"}};
  const std::string pack = Path("s.zip");
  WritePack(pack, {{.name = "instance/server.properties", .content = "server-port=25566\n"}}, m);
  auto sum = Summarize(pack);
  ASSERT_TRUE(sum.ok()) << sum.error().message();
  OrderedJson j = SummaryJSON(*sum);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The summary's key order is fixed. Its "mods" is a count, and "fileBytes" is the pack's size on
  // disk.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "core", "mc", "kind", "mode", "full", "port",
                                            "worldBytes", "mods", "plugins", "xmxMb", "javaMajor",
                                            "exportedAt", "tarnholdVersion", "fileBytes"}));
  EXPECT_EQ(j["port"], 25566);
  EXPECT_EQ(j["mods"], 2);
  EXPECT_EQ(j["fileBytes"], static_cast<int64_t>(std::filesystem::file_size(pack)));
  // exportedAt is shown as local time, down to the minute.
  EXPECT_EQ(j["exportedAt"], util::FormatLocal(m.ExportedAt, "%Y-%m-%d %H:%M"));
}

// Key and value match in any case with surrounding spaces. Commented lines are skipped, so
// "#eula=true" does not accept, and a key with a prefix such as "xeula" does not match.
TEST(Manifest, EULALines) {
  EXPECT_TRUE(eulaAccepted("# comment\n  EULA = TRUE \n"));
  EXPECT_TRUE(eulaAccepted("eula=true"));
  EXPECT_FALSE(eulaAccepted("eula=false\n#eula=true\n"));
  EXPECT_FALSE(eulaAccepted("xeula=true\n"));
}

}  // namespace
}  // namespace th::transfer
