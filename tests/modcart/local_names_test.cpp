// Names of uploaded jars, cleaned texts, buckets and loader warnings.
#include "modcart/local_names.h"

#include <gtest/gtest.h>

namespace th::modcart {
namespace {

// Concatenates n copies of s. An n of zero or less gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CheckLocalName, RefusesNamesThatAreNoPlainVisibleJarName) {
  const std::string unusable =
      "文件名里有不能用的字符（比如 / \\ : * ? \" < > |），改个名字再添加：";
  struct Case {
    std::string name;
    std::string message;
  };
  // The length checks count both characters and bytes. 97 a's plus .jar makes 101 characters and
  // is refused, while 67 ideographs plus .jar is only 71 characters yet is refused for its 205
  // bytes. MODNAM~1.JAR, with six characters before the tilde, is refused as a short-form name.
  const Case cases[] = {
      {"", "这个文件没有名字"},
      {"bad\xff.jar", "文件名里有认不出的字符，改个名字再添加"},
      {Repeat("a", 97) + ".jar",
       "文件名太长了（最多 100 个字），改短一点再添加：" + Repeat("a", 40) + "…"},
      {Repeat("模", 67) + ".jar",  // 71 characters but 205 bytes
       "文件名太长了（最多 100 个字），改短一点再添加：" + Repeat("模", 40) + "…"},
      {"notes.txt", "只能添加 .jar 文件：notes.txt"},
      {"mod.jar.disabled", "只能添加 .jar 文件：mod.jar.disabled"},
      // 45 characters: shown cut to 40 and "…".
      {Repeat("b", 41) + ".txt", "只能添加 .jar 文件：" + Repeat("b", 40) + "…"},
      {".hidden.jar", unusable + ".hidden.jar"},
      {"con.jar", unusable + "con.jar"},
      {"LPT1.jar", unusable + "LPT1.jar"},
      {"a/b.jar", unusable + "a/b.jar"},
      {"a\\b.jar", unusable + "a\\b.jar"},
      {"c:x.jar", unusable + "c:x.jar"},
      {"what?.jar", unusable + "what?.jar"},
      {"tab\t.jar", unusable + "tab\t.jar"},
      {"MODNAM~1.JAR",
       "「MODNAM~1.JAR」这种名字（几个字符加 ~ 和数字）在 Windows "
       "上可能指到别的文件，改个名字再添加"},
      {"ab~123.jar",
       "「ab~123.jar」这种名字（几个字符加 ~ 和数字）在 Windows "
       "上可能指到别的文件，改个名字再添加"},
      {"zero\u200Dwidth.jar", "文件名里有看不见的特殊字符，改个名字再添加"},
      {"\uFEFFbom.jar", "文件名里有看不见的特殊字符，改个名字再添加"},
      {"del\x7F.jar", "文件名里有看不见的特殊字符，改个名字再添加"},
      {"c1\u0085.jar", "文件名里有看不见的特殊字符，改个名字再添加"},
      {"tag\U000E0041.jar", "文件名里有看不见的特殊字符，改个名字再添加"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CheckLocalName(c.name);
    // ASSERT_FALSE returns from the whole test on the first accepted name, so later cases then go
    // unchecked.
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), 400);
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(CheckLocalName, AcceptsOrdinaryNames) {
  // These names just pass: 100 characters, 196 bytes over 68 characters, seven characters before a
  // tilde, a tilde with no digits, an upper-case .JAR and non-ASCII letters.
  const std::string cases[] = {
      "Sodium Extra [1.20.1] (v0.5-beta) 2.JAR",
      Repeat("a", 96) + ".jar",     // exactly 100 characters
      Repeat("模组", 32) + ".jar",  // 68 characters, 196 bytes
      "MODNAME~1.JAR",              // seven characters before the tilde
      "mod~abc.jar",
      "émoji 🎉.jar",
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    Status s = CheckLocalName(name);
    EXPECT_TRUE(s) << s.error().message();
  }
}

TEST(CleanText, DropsInvisibleCharactersTrimsAndCuts) {
  // The zero-width space and the control characters are dropped, and the surrounding spaces and
  // newline are trimmed.
  EXPECT_EQ(cleanText("  Sodium\u200B Extra\x01\n ", 80), "Sodium Extra");
  // Invalid bytes and U+FFFD are both removed, not replaced.
  EXPECT_EQ(cleanText("bad\xff\xfe"
                      "bytes\uFFFD!",
                      80),
            "badbytes!");
  // The limit counts characters, not bytes, so three ideographs are kept.
  EXPECT_EQ(cleanText("模组名字很长", 3), "模组名");
  // Text made only of direction controls cleans to empty.
  EXPECT_EQ(cleanText("\u202E\u2066", 10), "");
}

TEST(Bucket, IsDraftOrAHashOfTheOwner) {
  // An empty owner gives the fixed bucket draft. Any other owner gives i- followed by 24 hex
  // digits, and these differ with the case of the owner.
  EXPECT_EQ(bucket(""), "draft");
  EXPECT_EQ(bucket("abc"), "i-ba7816bf8f01cfea414140de");
  EXPECT_NE(bucket("ABC"), bucket("abc"));
}

TEST(ValidSHA1, WantsFortyLowerCaseHexDigits) {
  EXPECT_TRUE(validSHA1(std::string(40, 'f')));
  // Upper-case hex digits are refused, not folded to lower case.
  EXPECT_FALSE(validSHA1(std::string(40, 'F')));
  EXPECT_FALSE(validSHA1(std::string(39, 'a')));
  EXPECT_FALSE(validSHA1("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag0"));  // a "g" among 40 characters
}

TEST(LoaderWarn, SaysWhenAJarDoesNotFitTheServer) {
  const std::string unknown =
      "没读出这个文件是什么（里面没有模组或插件的说明），没法帮你检查前置。照样会放进服务器。";
  struct Case {
    std::string loader;
    std::vector<std::string> ids;
    std::string game;
    std::string want;
  };
  // Each case gives the jar's loader, the server's loader ids, the game version and the expected
  // warning, which is empty when the jar fits. Forge jars pass on NeoForge for 1.20.1 or an
  // unknown game version but warn on 1.21. An unknown or empty loader gives the same message
  // whatever the server is, and an empty list of server ids gives no warning.
  const Case cases[] = {
      {"forge", {"neoforge"}, "1.20.1", ""},
      {"forge", {"neoforge"}, "", ""},
      {"forge",
       {"neoforge"},
       "1.21",
       "这个文件是给 Forge 用的，这台服务器是 NeoForge，装上多半不能用。"},
      {"neoforge+forge", {"neoforge"}, "1.21", ""},
      {"neoforge+forge",
       {"fabric"},
       "1.21",
       "这个文件是给 Forge / NeoForge 用的，这台服务器是 Fabric，装上多半不能用。"},
      {"fabric", {"quilt"}, "1.20.1", ""},
      {"quilt",
       {"fabric"},
       "1.20.1",
       "这个文件是给 Quilt 用的，这台服务器是 Fabric，装上多半不能用。"},
      {"plugin", {"paper", "spigot", "bukkit"}, "1.20.1", ""},
      {"plugin",
       {"forge"},
       "1.20.1",
       "这是插件，这台服务器装的是 Forge 模组，放进去多半不会生效。"},
      {"fabric",
       {"velocity"},
       "",
       "这是 Fabric 模组，这台服务器是Velocity 代理端，放进去不会生效。"},
      {"neoforge+forge",
       {"paper"},
       "",
       "这是 Forge / NeoForge 模组，这台服务器是插件服，放进去不会生效。"},
      {"unknown", {"fabric"}, "", unknown},
      {"", {"paper"}, "", unknown},
      {"fabric", {}, "", ""},
  };
  for (const Case& c : cases) {
    // Labels an empty id list as - so the trace stays readable.
    SCOPED_TRACE(c.loader + " on " + (c.ids.empty() ? "-" : c.ids[0]) + " " + c.game);
    EXPECT_EQ(LoaderWarn(c.loader, c.ids, c.game), c.want);
  }
}

TEST(ServerName, NamesModServersProxiesAndPluginServers) {
  // neoforge listed with forge names NeoForge, and paper-family ids name a plugin server.
  // loaderName returns an id it does not know unchanged.
  EXPECT_EQ(serverName({"neoforge", "forge"}), "NeoForge");
  EXPECT_EQ(serverName({"waterfall"}), "Waterfall 代理端");
  EXPECT_EQ(serverName({"purpur", "paper"}), "插件服");
  EXPECT_EQ(loaderName("bungeecord"), "BungeeCord");
  EXPECT_EQ(loaderName("sponge"), "sponge");
}

}  // namespace
}  // namespace th::modcart
