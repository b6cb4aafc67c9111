/*
 * Tests the companion manifest parser. parse takes the manifest text, a reader returning a jar's
 * bytes by file name, and a CDN base, and returns either a Manifest of jars and their dependencies
 * or one error listing every problem on its own line. manifestCase holds a fresh manifest and an
 * in-memory map of jar bytes, so each case edits one field and reparses. Further tests cover the
 * manifest built into the program and the hex and jar-name helpers.
 */
#include "companion/jar.h"

#include <gtest/gtest.h>

#include <map>

#include "standin.h"
#include "util/text.h"

namespace th::companion::jar {
namespace {

// The base passed to parse and used in the tested URLs that the cases below edit.
constexpr char kCDN[] = "https://cdn.example.test";

struct manifestCase {
  testing::StandIn s = testing::MakeStandIn(kCDN);
  std::map<std::string, std::string> files;
  // Pairs jarFiles[i] with jarBytes[i] so the reader can serve every jar the manifest names.
  manifestCase() {
    for (size_t i = 0; i < s.jarFiles.size(); ++i) files[s.jarFiles[i]] = s.jarBytes[i];
  }
  // The lambda captures this, so it sees later edits to files but must not outlive the case. A
  // missing name yields the error text that the unreadable-jar case quotes.
  Reader reader() {
    return [this](const std::string& f) -> Result<std::string> {
      auto it = files.find(f);
      if (it == files.end()) return Error("没有这个文件");
      return it->second;
    };
  }
  Result<Manifest> Parse() { return parse(util::Dump(s.manifest), reader(), kCDN); }
  // Returns a reference into the manifest, so writes through it change what the next Parse reads.
  OrderedJson& dep(size_t jar, size_t i) { return s.manifest["jars"][jar]["dependencies"][i]; }
};

// The unedited manifest parses with two jars. Find matches loader and version and returns null for
// forge 1.21.1, and read returns the first jar's bytes.
TEST(Manifest, StandInPasses) {
  manifestCase c;
  auto m = c.Parse();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Mod.ID, "tarnhold_companion");
  ASSERT_EQ(m->Jars.size(), 2u);
  const Jar* neo = m->Find("neoforge", "1.21.1");
  ASSERT_NE(neo, nullptr);
  EXPECT_EQ(neo->InstallName, "tarnhold-companion-neoforge-1.21.1-0.2.1.jar");
  EXPECT_EQ(neo->Dependencies[1].Modrinth.Tested.ModVersion, "13.0.11");
  EXPECT_EQ(m->Find("forge", "1.21.1"), nullptr);
  auto bytes = read(*neo, c.reader());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, c.s.jarBytes[0]);
}

// Three independent faults come back as one message with a line each: the schema first, then the
// rest by jar index. Jar 1's label already shows its edited loader and version.
TEST(Manifest, ThreeProblemsInOneError) {
  manifestCase c;
  c.s.manifest["schema"] = 2;
  c.s.manifest["jars"][1]["loader"] = "neoforge";
  c.s.manifest["jars"][1]["minecraft"] = "1.21.1";
  c.dep(0, 0)["license"] = "";
  auto m = c.Parse();
  ASSERT_FALSE(m);
  EXPECT_EQ(
      m.error().message(),
      "清单格式版本是 2，只认 1\n"
      "jars[0]（neoforge 1.21.1） 的依赖 playerengine：缺少 modId、name、versionRange 或 license\n"
      "jars[1]（neoforge 1.21.1）：同一个加载器和 MC 版本出现了两次");
}

// Each case makes one change to a fresh manifestCase. files is an ordered map, so begin() is the
// alphabetically first jar, the forge one named in the byte cases. The tested URL is checked
// against both path segments: one case points at another project's path and the other at a
// different version segment. versionPattern must compile, and the tested version must match it.
TEST(Manifest, Problems) {
  struct Case {
    std::function<void(manifestCase&)> change;
    std::string want;
  } cases[] = {
      {[](manifestCase& c) { c.s.manifest["jars"] = OrderedJson::array(); }, "清单里没有 jar"},
      {[](manifestCase& c) { c.s.manifest["mod"]["protocol"] = 0; }, "清单的协议版本不对：0"},
      {[](manifestCase& c) { c.s.manifest["mod"]["id"] = "X"; },
       "清单的 mod 不完整：{ID:X Name:Tarnhold Companion Version:0.2.1 License:MIT Protocol:1}"},
      {[](manifestCase& c) { c.s.manifest["jars"][0]["loader"] = "fabric"; },
       "jars[0]（fabric 1.21.1）：不认识的加载器 \"fabric\""},
      {[](manifestCase& c) { c.s.manifest["jars"][0]["java"] = 7; },
       "jars[0]（neoforge 1.21.1）：缺少 minecraft、loaderVersions、testedLoader、java 或 client"},
      {[](manifestCase& c) { c.s.manifest["jars"][0]["installName"] = "other-0.2.1.jar"; },
       "jars[0]（neoforge 1.21.1）：文件名不对（file=\"tarnhold-companion-neoforge-1.21.1.jar\" "
       "installName=\"other-0.2.1.jar\"）"},
      {[](manifestCase& c) { c.s.manifest["jars"][0]["sha256"] = std::string(64, 'A'); },
       "jars[0]（neoforge 1.21.1）：sha256 或 size 不对"},
      {[](manifestCase& c) { c.files.begin()->second += "x"; },
       "自带的伙伴模组 tarnhold-companion-forge-1.20.1.jar 对不上（大小或校验值），这个 Tarnhold "
       "可能已损坏，请重新下载。"},
      {[](manifestCase& c) { c.files.erase(c.files.begin()); },
       "内置的伙伴模组 tarnhold-companion-forge-1.20.1.jar 读不出来：没有这个文件"},
      {[](manifestCase& c) { c.s.manifest["jars"][0]["dependencies"] = OrderedJson::array(); },
       "jars[0]（neoforge 1.21.1）：没有列出依赖"},
      {[](manifestCase& c) { c.dep(0, 1)["side"] = "client"; },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：side 只能是 both 或 server，现在是 "
       "\"client\""},
      {[](manifestCase& c) { c.dep(0, 1)["modrinth"]["loaders"] = OrderedJson::array(); },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：modrinth 缺少 projectId、slug、loaders 或 "
       "gameVersions"},
      {[](manifestCase& c) { c.dep(0, 1)["modrinth"]["policy"] = "newest"; },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：不认识的版本选择规则 \"newest\""},
      {[](manifestCase& c) { c.dep(0, 1)["modrinth"]["tested"]["file"] = "a b.jar"; },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：tested 不完整"},
      {[](manifestCase& c) { c.dep(0, 1)["modrinth"]["tested"]["sha512"] = "abc"; },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：tested 的 sha1 或 sha512 不对"},
      {[](manifestCase& c) {
         // Well-formed digests, but the file of another project.
         c.dep(0, 1)["modrinth"]["tested"]["url"] =
             std::string(kCDN) +
             "/data/nUOXthgN/versions/1IiqEQGl/architectury-13.0.11-neoforge.jar";
       },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：tested "
       "的下载地址不是这个项目、这个版本的：" +
           std::string(kCDN) +
           "/data/nUOXthgN/versions/1IiqEQGl/architectury-13.0.11-neoforge.jar"},
      {[](manifestCase& c) {
         c.dep(0, 1)["modrinth"]["tested"]["url"] =
             std::string(kCDN) +
             "/data/lhGA9TYQ/versions/9cN9nlTk/architectury-13.0.11-neoforge.jar";
       },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：tested "
       "的下载地址不是这个项目、这个版本的：" +
           std::string(kCDN) +
           "/data/lhGA9TYQ/versions/9cN9nlTk/architectury-13.0.11-neoforge.jar"},
      {[](manifestCase& c) { c.dep(0, 1)["modrinth"]["versionPattern"] = "^13\\.[0-9+$"; },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：versionPattern 不是合法的正则：missing ]: "
       "[0-9+$"},
      {[](manifestCase& c) {
         c.dep(0, 1)["modrinth"]["tested"]["versionNumber"] = "14.0.0+neoforge";
       },
       "jars[0]（neoforge 1.21.1） 的依赖 architectury：tested 的版本 14.0.0+neoforge 不符合 "
       "versionPattern ^13\\.[0-9]+\\.[0-9]+\\+neoforge$"},
  };
  // A new manifestCase per case keeps earlier edits from leaking into later ones.
  for (Case& c : cases) {
    manifestCase fresh;
    c.change(fresh);
    auto m = fresh.Parse();
    ASSERT_FALSE(m) << c.want;
    EXPECT_EQ(m.error().message(), c.want);
  }
}

// Truncated text and a schema given as a string are both reported as invalid JSON, so a wrong type
// is treated like a syntax error.
TEST(Manifest, NotJSON) {
  manifestCase c;
  auto m = parse("{\"schema\":", c.reader(), kCDN);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("伙伴模组的清单不是合法的 JSON："))
      << m.error().message();
  m = parse(R"({"schema":"1"})", c.reader(), kCDN);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("伙伴模组的清单不是合法的 JSON："))
      << m.error().message();
}

// A default build carries only the mod record; one built with TH_COMPANION_JARS (the
// stand-in folder) carries jars whose bytes pass their manifest.
TEST(EmbeddedManifest, MatchesTheBuild) {
  // Load reads the manifest built into the program. Whether it carries jars depends on
  // TH_TEST_COMPANION_JARS at compile time, and InBuild must agree.
  auto m = Load("https://cdn.modrinth.com");
#ifdef TH_TEST_COMPANION_JARS
  EXPECT_TRUE(InBuild());
  ASSERT_TRUE(m) << m.error().message();
  const Jar* neo = m->Find("neoforge", "1.21.1");
  ASSERT_NE(neo, nullptr);
  auto bytes = Bytes(*neo);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(static_cast<int64_t>(bytes->size()), neo->Size);
#else
  // The default build carries the mod record alone, and says so in plain words.
  EXPECT_FALSE(InBuild());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(),
            "这个版本的 Tarnhold 没有带伙伴模组：伙伴模组的 jar 要在构建 Tarnhold 时放进程序里，"
            "这次构建没有放，所以装不了");
#endif
}

// isHex accepts only lowercase digits of exactly the given length. isJarName accepts names such as
// a+b-1.0_x.jar but refuses spaces, path parts and a bare ".jar".
TEST(JarHelpers, HexAndNames) {
  EXPECT_TRUE(isHex("0123456789abcdef", 16));
  EXPECT_FALSE(isHex("0123456789ABCDEF", 16));
  EXPECT_FALSE(isHex("abc", 4));
  EXPECT_TRUE(isJarName("a+b-1.0_x.jar"));
  EXPECT_FALSE(isJarName("a b.jar"));
  EXPECT_FALSE(isJarName("../a.jar"));
  EXPECT_FALSE(isJarName(".jar"));
}

}  // namespace
}  // namespace th::companion::jar
