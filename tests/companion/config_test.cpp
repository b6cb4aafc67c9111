/*
 * Tests that read, check, create and rewrite the companion properties file under a temporary
 * directory. ReadConfig turns the file into a Config that keeps two kinds of message apart:
 * Problems lists entries that were skipped or set back to defaults, and Problem() gives the one
 * reason the companion cannot run. Zone::Check and Patch::Check validate pieces on their own.
 * EnsureConfig, Disable and Update rewrite the file in place and keep its BOM, line endings,
 * comments and unknown keys. Port choice is driven by injected predicates, except in the
 * canBindLocal test, which binds real local ports.
 */
#include "companion/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include "bridge/props.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::companion {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedTempDir;
using Strings = std::vector<std::string>;

// Each test gets a fresh ScopedTempDir, so files never leak from one test into another. The
// helpers all work on the single path that ConfigPath gives for that directory.
class ConfigFile : public ::testing::Test {
 protected:
  // ASSERT inside a void helper only leaves this helper, not the test, so a failed write still
  // lets the caller's later checks run and report.
  void Write(std::string_view text) { ASSERT_TRUE(bridge::WriteFileAtomic(path(), text)); }
  // An unreadable or absent file yields "<missing>", so a text comparison fails with a readable
  // value instead of throwing on an empty optional.
  std::string Text() { return util::ReadFile(path()).value_or("<missing>"); }
  fs::path path() const { return ConfigPath(dir_.path()); }
  // A read error is recorded as a test failure with its message, but a default Config is still
  // returned so the caller's field checks can run.
  Config Read() {
    auto c = ReadConfig(dir_.path());
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : Config{};
  }
  ScopedTempDir dir_;
};

const Strings& Defaults() { return DefaultAttackDeny(); }

// With no file, every field takes its default: Exists is false, port 24480, four companions, the
// default AttackDeny list with DenyDefault set, and no zones. The JSON dump fixes both the key
// order and the five default entity IDs.
TEST_F(ConfigFile, MissingFileReadsAsDefaults) {
  Config c = Read();
  EXPECT_FALSE(c.Exists);
  EXPECT_EQ(c.Port, 24480);
  EXPECT_EQ(c.AttackDeny, Defaults());
  EXPECT_EQ(c.Problem(), "还没有伙伴模组的配置文件 config/tarnhold/companion.properties");
  EXPECT_EQ(util::Dump(ToJson(c)),
            R"({"exists":false,"enabled":false,"port":24480,"maxCompanions":4,"attackDeny":)"
            R"(["minecraft:villager","minecraft:wandering_trader","minecraft:iron_golem",)"
            R"("minecraft:snow_golem","minecraft:allay"],"attackDenyDefault":true,"zones":[]})");
}

// Each case rewrites the whole file, so the cases do not affect one another. The field defaults in
// Case match the no-file defaults, so a case only lists what differs. problems holds the skip and
// default warnings in order. problem holds the single blocking reason, which is checked as
// enabled, then port, then token. For example, "enabled=true\nport=abc" with no token reports the
// port, not the token.
TEST_F(ConfigFile, KeysAndTheirProblems) {
  struct Case {
    std::string file;
    bool enabled = false;
    int port = 24480;
    int max = 4;
    Strings deny = DefaultAttackDeny();
    bool deny_default = true;
    Strings zones;
    Strings problems;
    std::string problem;
  } cases[] = {
      {.file = "enabled=TRUE", .enabled = true, .problem = "token 要是 16–255 个可见的 ASCII 字符"},
      {.file = "enabled= true \ntoken=0123456789abcdef", .enabled = true, .problem = ""},
      {.file = "enabled=yes", .problem = "配置里 enabled 不是 true"},
      {.file = "enabled=true\nport=abc",
       .enabled = true,
       .port = -1,
       .problem = "port 要是 1024 到 65535 之间的数字"},
      {.file = "enabled=true\nport=",
       .enabled = true,
       .port = 24480,
       .problem = "token 要是 16–255 个可见的 ASCII 字符"},
      {.file = "enabled=true\nport=80\ntoken=0123456789abcdef",
       .enabled = true,
       .port = 80,
       .problem = "port 要是 1024 到 65535 之间的数字"},
      {.file = "enabled=true\ntoken=0123456789abcde f",
       .enabled = true,
       .problem = "token 要是 16–255 个可见的 ASCII 字符"},
      {.file = "max_companions=0",
       .problems = {"max_companions=0 不对（要是 1–16），按默认的 4 个"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "max_companions=16\nmax_companions=",
       .max = 4,
       .problem = "配置里 enabled 不是 true"},
      {.file = "max_companions= 9", .max = 9, .problem = "配置里 enabled 不是 true"},
      {.file = "attack_deny=Villager, zombie，minecraft:zombie",
       .deny = {"minecraft:zombie"},
       .deny_default = false,
       .problems = {"attack_deny 里的 Villager 不对，跳过"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "attack_deny=",
       .deny = {},
       .deny_default = false,
       .problem = "配置里 enabled 不是 true"},
      {.file = "nodig.Base=minecraft:overworld 0 60 0 10 70 10",
       .zones = {"Base"},
       .problem = "配置里 enabled 不是 true"},
      {.file =
           "nodig.b=minecraft:overworld,0,60,0,10,70,10\nnodig.a=minecraft:the_nether 1 2 3 4 5 6",
       .zones = {"a", "b"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "nodig.Base=overworld 0 60 0 10 70 10",
       .problems = {"禁挖区域 Base 不对，模组会跳过它：维度「overworld」要写完整的 ID，比如 "
                    "minecraft:overworld"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "nodig.Base=minecraft:overworld 0 2049 0 10 70 10",
       .problems = {"禁挖区域 Base 不对，模组会跳过它：区域「Base」的 y 要在 -2048 到 2048 之间"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "nodig.Base=minecraft:overworld 0 1 0 10 70 x",
       .problems = {"禁挖区域 Base 不对，模组会跳过它：坐标 \"x\" 不是整数"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "nodig.a.b=minecraft:overworld 0 1 0 10 70",
       .problems = {"禁挖区域 a.b 不对，模组会跳过它：名字只能是 1–32 个字母、数字、_、-"},
       .problem = "配置里 enabled 不是 true"},
      {.file = "max_companions=x\nattack_deny=BAD\nnodig.z=m:d 1 2 3 4 5",
       .deny = {},
       .deny_default = false,
       .problems = {"max_companions=x 不对（要是 1–16），按默认的 4 个",
                    "attack_deny 里的 BAD 不对，跳过",
                    "禁挖区域 z 不对，模组会跳过它：要写成「维度 x1 y1 z1 x2 y2 z2」"},
       .problem = "配置里 enabled 不是 true"},
  };
  // SCOPED_TRACE tags every failure with the file text of the case that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Write(c.file);
    Config got = Read();
    // Exists is true whenever the file was read, even if every key in it was refused.
    EXPECT_TRUE(got.Exists);
    EXPECT_EQ(got.Enabled, c.enabled);
    EXPECT_EQ(got.Port, c.port);
    EXPECT_EQ(got.MaxCompanions, c.max);
    EXPECT_EQ(got.AttackDeny, c.deny);
    EXPECT_EQ(got.DenyDefault, c.deny_default);
    Strings names;
    // Only zone names are compared here; zone contents are covered by the ZoneCheck and PatchCheck
    // tests.
    for (const Zone& z : got.Zones) names.push_back(z.name);
    EXPECT_EQ(names, c.zones);
    EXPECT_EQ(got.Problems, c.problems);
    EXPECT_EQ(got.Problem(), c.problem);
  }
}

// Keys are written from z65 down to z1, so the first 64 keys in file order are z65 to z2, and z1,
// the 65th, is dropped with one warning. The kept zones are then sorted by name as strings, which
// puts "z10" ahead of "z2" and makes it the front entry.
TEST_F(ConfigFile, SixtyFiveZonesKeepTheFirstSixtyFourInKeyOrder) {
  std::string file;
  for (int i = 65; i >= 1; --i)
    file += "nodig.z" + std::to_string(i) + "=minecraft:overworld 0 0 0 1 1 1\n";
  Write(file);
  Config c = Read();
  ASSERT_EQ(c.Zones.size(), 64u);
  EXPECT_EQ(c.Problems, Strings{"禁挖区域最多 64 个，z1 被跳过"});
  EXPECT_TRUE(std::is_sorted(c.Zones.begin(), c.Zones.end(),
                             [](const Zone& a, const Zone& b) { return a.name < b.name; }));
  EXPECT_EQ(c.Zones.front().name, "z10");
}

// A bare name is trimmed and gets the "minecraft:" namespace. Dots and slashes pass unchanged.
// Upper case, empty input, a second colon, 101 characters and an inner space are all refused with
// the same message suffix.
TEST(NormalizeEntityID, NamespacesAndRefusals) {
  EXPECT_EQ(*NormalizeEntityID(" zombie "), "minecraft:zombie");
  EXPECT_EQ(*NormalizeEntityID("mod.x:thing/sub"), "mod.x:thing/sub");
  for (std::string bad : {std::string("Zombie"), std::string(), std::string("a:b:c"),
                          std::string(101, 'a'), std::string("a b")}) {
    auto r = NormalizeEntityID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().ends_with("」不是生物种类的 ID（如 minecraft:villager）"));
  }
}

// The cases show the check order of name, then dimension, then coordinates; for example, a bad
// name is reported even when the dimension is also bad. The last case passes at every boundary (x
// −30000000, y ±2048, z 30000000) and also shows that min does not have to be below max.
TEST(ZoneCheck, InOrderNameDimensionCoordinates) {
  struct Case {
    Zone z;
    std::string err;
  } cases[] = {
      {{.name = "a b", .dim = "x"}, "区域名「a b」只能是 1–32 个字母、数字、_、-"},
      {{.name = std::string(33, 'a'), .dim = "m:d"},
       "区域名「" + std::string(33, 'a') + "」只能是 1–32 个字母、数字、_、-"},
      {{.name = "a", .dim = "overworld"},
       "维度「overworld」要写完整的 ID，比如 minecraft:overworld"},
      {{.name = "a", .dim = "m:" + std::string(99, 'd')},
       "维度「m:" + std::string(99, 'd') + "」要写完整的 ID，比如 minecraft:overworld"},
      {{.name = "a", .dim = "m:d", .min = {30000001, 0, 0}},
       "区域「a」的 x、z 要在 ±30000000 以内"},
      {{.name = "a", .dim = "m:d", .max = {0, 0, -30000001}},
       "区域「a」的 x、z 要在 ±30000000 以内"},
      {{.name = "a", .dim = "m:d", .min = {0, -2049, 0}}, "区域「a」的 y 要在 -2048 到 2048 之间"},
      {{.name = "a-_9", .dim = "m:d/x", .min = {-30000000, -2048, 30000000}, .max = {5, 2048, 5}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Status s = c.z.Check();
    // An Ok status is mapped to an empty string, so passing and failing cases share one
    // comparison.
    EXPECT_EQ(s ? "" : s.error().message(), c.err);
  }
}

// Patch::Check either refuses the whole patch with one message or returns a normalised copy. The
// 65 identical "x" zones report the count, not a duplicate name, so the count is checked first.
// "A" and "a" count as the same zone name.
TEST(PatchCheck, NormalisesOrRefuses) {
  auto zone = [](std::string name) {
    return Zone{.name = std::move(name), .dim = " minecraft:overworld "};
  };
  struct Case {
    Patch p;
    std::string err;
  } cases[] = {
      {{.MaxCompanions = 0}, "伙伴上限要在 1 到 16 之间"},
      {{.MaxCompanions = 17}, "伙伴上限要在 1 到 16 之间"},
      {{.AttackDeny = Strings{"Bad"}}, "「Bad」不是生物种类的 ID（如 minecraft:villager）"},
      {{.Zones = std::vector<Zone>{zone("A"), zone("a")}}, "有两个禁挖区域都叫「a」"},
      {{.Zones = std::vector<Zone>(65, zone("x"))}, "禁挖区域最多 64 个"},
      {{.Zones = std::vector<Zone>{zone("bad name")}},
       "区域名「bad name」只能是 1–32 个字母、数字、_、-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = c.p.Check();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  Strings many;
  for (int i = 0; i < 65; ++i) many.push_back("m:e" + std::to_string(i));
  // 65 deny entries are over the limit of 64 when the list is going to be used.
  EXPECT_EQ(Patch{.AttackDeny = many}.Check().error().message(), "不许打的生物最多 64 种");
  const Patch back_to_default{.AttackDeny = many, .DenyDefault = true};
  EXPECT_TRUE(back_to_default.Check());  // the list is not used

  // " " is dropped, "zombie" becomes minecraft:zombie and then matches the explicit entry, so two
  // entries remain in first-seen order. Zones come back sorted by name, with the name and
  // dimension trimmed.
  auto ok = Patch{.AttackDeny = Strings{" ", "zombie", "minecraft:zombie", "m:x"},
                  .Zones = std::vector<Zone>{zone(" b "), zone("a")}}
                .Check();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok->AttackDeny, (Strings{"minecraft:zombie", "m:x"}));
  EXPECT_EQ((*ok->Zones)[0].name, "a");
  EXPECT_EQ((*ok->Zones)[1].name, "b");
  EXPECT_EQ((*ok->Zones)[1].dim, "minecraft:overworld");
  // A list of only blanks normalises to an empty list that is still present. This differs from an
  // absent AttackDeny, which leaves the key alone.
  auto blank = Patch{.AttackDeny = Strings{"", "  "}}.Check();
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->AttackDeny.has_value());
  EXPECT_TRUE(blank->AttackDeny->empty());
}

// Ports 24480 and 24481 free, nothing else used.
bool FreeFirstTwo(int port) { return port == 24480 || port == 24481; }

// nullptr means no port is claimed by others. FreeFirstTwo makes 24480 the first bindable port, so
// a new file gets port 24480.
TEST_F(ConfigFile, EnsureCreatesTheFileOnceWithCommentsAndCRLF) {
  auto first = EnsureConfig(dir_.path(), nullptr, FreeFirstTwo);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->changed);
  const std::string text = Text();
  const std::string head =
      "# Tarnhold AI 伙伴模组（tarnhold_companion）的配置，由 Tarnhold 写入。改了以后约 2 "
      "秒内生效，"
      "不用重启服务器。\r\n"
      "# 各项的说明见 Tarnhold 仓库 companion/README.md 的「配置文件」。\r\n"
      "# enabled：是否在 127.0.0.1 上打开控制端口；port：端口；token：控制令牌（只给 Tarnhold 用，"
      "不要外传）。\r\n"
      "# max_companions：同时最多几个伙伴；attack_deny：attack 不许打的生物；nodig.<名字>：禁挖区域"
      "（维度 x1 y1 z1 x2 y2 z2）。\r\n"
      "enabled=true\r\nport=24480\r\ntoken=";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The file ends with a 32-character lowercase hex token and one CRLF, with no further lines.
  EXPECT_TRUE(RE2::FullMatch(text.substr(head.size()), "[0-9a-f]{32}\r\n")) << text;
  EXPECT_EQ(first->config.Problem(), "");
  EXPECT_TRUE(first->config.Exists);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // Only the permission bits are compared: the owner may read and write, and nobody else gets any
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call on a usable file changes nothing and leaves it byte-for-byte the same.
  auto again = EnsureConfig(dir_.path(), nullptr, FreeFirstTwo);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(Text(), text);
}

// 24480 and 24481 are claimed by others and 24482 cannot be bound, so the scan moves on to 24483.
// Only the port line is rewritten, and the LF endings stay.
TEST_F(ConfigFile, EnsureMovesOffAPortInUseAndKeepsOneThatIsNot) {
  Write("enabled=true\nport=24480\ntoken=0123456789abcdef\n");
  auto used = [](int port) { return port == 24480 || port == 24481; };
  auto bindable = [](int port) { return port != 24482; };
  auto moved = EnsureConfig(dir_.path(), used, bindable);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->changed);
  EXPECT_EQ(moved->config.Port, 24483);
  EXPECT_EQ(Text(), "enabled=true\nport=24483\ntoken=0123456789abcdef\n");
  // A valid port nobody else names stays, even when it cannot be bound right now.
  auto kept = EnsureConfig(dir_.path(), used, [](int) { return false; });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->changed);
  EXPECT_EQ(kept->config.Port, 24483);
}

// The BOM, the comment, the unknown key, the trailing blank line and the LF endings are all kept.
// "port = 80" is rewritten in place as port=24480, enabled=no becomes true, and the short token is
// replaced by a 32-hex one, with every line staying where it was.
TEST_F(ConfigFile, EnsureRepairsWhatIsUnusableInPlace) {
  Write("\xEF\xBB\xBF# mine\nport = 80\nenabled=no\nother=1\ntoken=short\n\n");
  auto r = EnsureConfig(dir_.path(), nullptr, FreeFirstTwo);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->changed);
  const std::string text = Text();
  EXPECT_TRUE(RE2::FullMatch(
      text, "\xEF\xBB\xBF# mine\nport=24480\nenabled=true\nother=1\ntoken=[0-9a-f]{32}\n\n"))
      << text;
}

// The first candidate not claimed by others and also bindable wins: here 24481. When no candidate
// is bindable, the port comes from the system and, as asserted, lies outside 24480 to 24579.
TEST_F(ConfigFile, PickPortFallsBackToOneTheSystemPicks) {
  EXPECT_EQ(pickPort([](int p) { return p == 24480; }, FreeFirstTwo), 24481);
  const int any = pickPort(nullptr, [](int) { return false; });
  EXPECT_TRUE(any > 0 && (any < 24480 || any >= 24580)) << any;
}

// Disable never creates a file, and it returns true only when it actually rewrote an enabled
// value. The comment and the CRLF endings survive that rewrite.
TEST_F(ConfigFile, DisableNeverCreatesAndWritesOnlyAChange) {
  auto none = Disable(dir_.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(path()));
  Write("enabled=false\n");
  EXPECT_FALSE(*Disable(dir_.path()));
  Write("# c\r\nenabled=TRUE\r\n");
  EXPECT_TRUE(*Disable(dir_.path()));
  EXPECT_EQ(Text(), "# c\r\nenabled=false\r\n");
}

// Setting Zones replaces every nodig line. DenyDefault removes the attack_deny line. New keys are
// appended after the kept lines, and the BOM and LF endings stay.
TEST_F(ConfigFile, UpdateKeepsBOMAndLFAndReplacesZones) {
  Write(
      "\xEF\xBB\xBF"
      "enabled=true\nnodig.old=minecraft:overworld 0 0 0 1 1 1\nattack_deny=m:a\nx=1\n");
  auto c = Update(dir_.path(), Patch{.MaxCompanions = 6,
                                     .DenyDefault = true,
                                     .Zones = std::vector<Zone>{{.name = "Base",
                                                                 .dim = "minecraft:overworld",
                                                                 .min = {0, 60, 0},
                                                                 .max = {10, 70, 10}}}});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(
      Text(),
      "\xEF\xBB\xBF"
      "enabled=true\nx=1\nmax_companions=6\nnodig.Base=minecraft:overworld 0 60 0 10 70 10\n");
  EXPECT_TRUE(c->DenyDefault);
  EXPECT_EQ(c->MaxCompanions, 6);

  // Deny entries are normalised and joined with commas. An empty Zones vector removes every nodig
  // line, and a key the patch leaves unset, such as max_companions, keeps its value.
  ASSERT_TRUE(Update(dir_.path(),
                     Patch{.AttackDeny = Strings{"zombie", "m:b"}, .Zones = std::vector<Zone>{}}));
  EXPECT_EQ(Text(),
            "\xEF\xBB\xBF"
            "enabled=true\nx=1\nmax_companions=6\nattack_deny=minecraft:zombie,m:b\n");

  // A refused patch writes nothing.
  auto refused = Update(
      dir_.path(),
      Patch{.Zones = std::vector<Zone>{{.name = "A", .dim = "m:d"}, {.name = "a", .dim = "m:d"}}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Text(),
            "\xEF\xBB\xBF"
            "enabled=true\nx=1\nmax_companions=6\nattack_deny=minecraft:zombie,m:b\n");
}

// A directory at the file path makes reading fail, so none of the three calls writes anything.
TEST_F(ConfigFile, AnUnreadableFileIsAnErrorAndNothingIsWritten) {
  fs::create_directories(path());  // a folder where the file should be
  EXPECT_FALSE(ReadConfig(dir_.path()));
  EXPECT_FALSE(EnsureConfig(dir_.path(), nullptr, FreeFirstTwo));
  EXPECT_FALSE(Disable(dir_.path()));
}

// The system-picked port is free, so it binds, while port 0 is always refused.
TEST(CanBindLocal, TellsAFreePortFromAHeldOne) {
  const int port = pickPort(nullptr, [](int) { return false; });  // one the system picked
  EXPECT_TRUE(canBindLocal(port));
  EXPECT_FALSE(canBindLocal(0));
}

}  // namespace
}  // namespace th::companion
