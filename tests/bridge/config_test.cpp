/*
 * Tests for the bridge configuration file under a server folder: how ReadConfig turns each key's
 * text into a value or falls back, how EnsureConfig creates or repairs the file while keeping what
 * it can, how a port and a token are chosen, and how the exclude list is split, normalized and
 * written. Each case gets its own ScopedTempDir, so no state carries from one case to the next.
 */
#include "bridge/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <set>

#include "bridge/props.h"
#include "support/held_socket.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::bridge {
namespace {

TEST(ConfigPath, UnderConfigTarnhold) {
  EXPECT_EQ(ConfigPath("/srv/a"),
            std::filesystem::path("/srv/a/config/tarnhold/duravuravad.properties"));
}

TEST(ReadConfig, MissingFileIsAReadError) {
  testsupport::ScopedTempDir tmp;
  auto c = ReadConfig(tmp.path());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(util::ErrNotExist));
}

// The empty file must equal a default Config. The cases show the fallbacks: empty port means
// 24470, text or overflow means -1, spaces are trimmed, "+80" is 80, yes/1/on in any case mean
// true, and an unknown bypass value such as "maybe" keeps its default of true.
TEST(ReadConfig, ValuesAndTheirFallbacks) {
  struct Case {
    std::string file;
    Config want;
  } cases[] = {
      {.file = "", .want = {}},
      {.file = "enabled=YES\nport=\ntoken= abc "
               "\nexclude=a,b\nselftest=On\nbypass_group_isolation=maybe",
       .want = {.Enabled = true,
                .Port = 24470,
                .Token = "abc",
                .Exclude = "a,b",
                .Selftest = true,
                .Bypass = true}},
      {.file = "enabled=no\nport=abc\nbypass_group_isolation=off",
       .want = {.Enabled = false, .Port = -1, .Bypass = false}},
      {.file = "enabled=1\nport= 24471 ", .want = {.Enabled = true, .Port = 24471}},
      {.file = "port=99999999999", .want = {.Port = -1}},
      {.file = "port=+80", .want = {.Port = 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::ScopedTempDir tmp;
    ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), c.file));
    auto got = ReadConfig(tmp.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Enabled, c.want.Enabled);
    EXPECT_EQ(got->Port, c.want.Port);
    EXPECT_EQ(got->Token, c.want.Token);
    EXPECT_EQ(got->Exclude, c.want.Exclude);
    EXPECT_EQ(got->Selftest, c.want.Selftest);
    EXPECT_EQ(got->Bypass, c.want.Bypass);
  }
}

TEST(RandomToken, ThirtyTwoLowerHexDigitsEachTimeNew) {
  const std::string a = RandomToken(), b = RandomToken();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{32}")) << a;
  EXPECT_NE(a, b);
}

// Port tests for EnsureConfig that never touch the network.
bool AnyBinds(int) { return true; }

TEST(EnsureConfig, AMissingFileGetsTheTenLinesWithCRLFAndAPrivateMode) {
  testsupport::ScopedTempDir tmp;
  auto got = EnsureConfig(tmp.path(), std::nullopt, nullptr, AnyBinds);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->changed);
  const std::string text = *util::ReadFile(ConfigPath(tmp.path()));
  const std::string token = got->config.Token;
  ASSERT_TRUE(RE2::FullMatch(token, "[0-9a-f]{32}")) << token;
  EXPECT_EQ(text,
            "# Tarnhold 音乐共享桥接模组（tarnhold_duravuravad）的配置，由 Tarnhold 写入。\r\n"
            "# 改了以后约 2 秒内生效，不用重启服务器。各项的说明见 Tarnhold 仓库的 "
            "bridge/voicechat/README.md。\r\n"
            "# enabled：是否在 127.0.0.1 上打开音乐共享端口；port：端口；token：共享令牌（只给 "
            "Tarnhold 用，不要外传）。\r\n"
            "# exclude：不推送音乐的玩家，填名字或 UUID，逗号隔开。广播的人自己也在游戏里时填自己，"
            "免得听两遍。\r\n"
            "enabled=true\r\nport=24470\r\ntoken=" +
                token + "\r\nexclude=\r\nselftest=false\r\nbypass_group_isolation=true\r\n");
  // A freshly written file must pass every check that Problem applies.
  EXPECT_EQ(got->config.Problem(), "");
  struct stat st {};
  ASSERT_EQ(::stat(ConfigPath(tmp.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second call changes nothing and writes nothing.
  const auto before = std::filesystem::last_write_time(ConfigPath(tmp.path()));
  // Moving the timestamp back an hour makes any rewrite by the second call show up, even on a file
  // system with coarse timestamps.
  std::filesystem::last_write_time(ConfigPath(tmp.path()), before - std::chrono::hours(1));
  auto again = EnsureConfig(tmp.path(), std::nullopt, nullptr, AnyBinds);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->config.Token, token);
  EXPECT_EQ(std::filesystem::last_write_time(ConfigPath(tmp.path())),
            before - std::chrono::hours(1));
}

// Each case keeps comments, unknown keys, blank lines, the line ending and a BOM. An empty port
// stays empty because it reads as 24470. Port 80 is below 1024 and becomes 24470. A 15-character
// token is replaced by a fresh 32-character one. A file with no final newline gets one before the
// missing keys are added.
TEST(EnsureConfig, RepairsAnExistingFileInPlace) {
  struct Case {
    std::string file;
    std::optional<std::string> exclude;
    std::string want;  // the file after, "<token>" for a fresh token
    bool changed;
  } cases[] = {
      {.file = "# mine\nenabled=no\nport=\ntoken=0123456789abcdef\nextra=1\n",
       .want = "# mine\nenabled=true\nport=\ntoken=0123456789abcdef\nextra=1\n",
       .changed = true},
      {.file = "enabled=YES\nport=24471\ntoken=0123456789abcdef\n",
       .want = "enabled=YES\nport=24471\ntoken=0123456789abcdef\n",
       .changed = false},
      {.file = "enabled=true\nport=abc\ntoken=0123456789abcde\n\n\n",
       .want = "enabled=true\nport=24470\ntoken=<token>\n\n\n",
       .changed = true},
      {.file = "enabled=true\r\nport=80\r\ntoken=0123456789abcdef\r\n",
       .exclude = "Steve",
       .want = "enabled=true\r\nport=24470\r\ntoken=0123456789abcdef\r\nexclude=Steve\r\n",
       .changed = true},
      {.file = "\xEF\xBB\xBFtoken=0123456789abcdef",
       .want = "\xEF\xBB\xBFtoken=0123456789abcdef\nenabled=true\nport=24470\n",
       .changed = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::ScopedTempDir tmp;
    ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), c.file));
    auto got = EnsureConfig(tmp.path(), c.exclude, nullptr, AnyBinds);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->changed, c.changed);
    std::string want = c.want;
    // The placeholder "<token>" is seven characters long, which is why replace is given 7.
    if (auto at = want.find("<token>"); at != std::string::npos) {
      EXPECT_EQ(got->config.Token.size(), 32u);
      want.replace(at, 7, got->config.Token);
    }
    EXPECT_EQ(*util::ReadFile(ConfigPath(tmp.path())), want);
    EXPECT_EQ(got->config.Problem(), "");
  }
}

TEST(EnsureConfig, MovesOffAPortAnotherServerUses) {
  testsupport::ScopedTempDir tmp;
  ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()),
                              "enabled=true\nport=24470\ntoken=0123456789abcdef\n"));
  // Both 24470 and 24471 count as taken by another server, so the search moves up to the next
  // port, 24472.
  auto in_use = [](int port) { return port == 24470 || port == 24471; };
  auto got = EnsureConfig(tmp.path(), std::nullopt, in_use, AnyBinds);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->changed);
  EXPECT_EQ(got->config.Port, 24472);
}

TEST(EnsureConfig, AnUnreadableFileIsReportedAndLeftAlone) {
  testsupport::ScopedTempDir tmp;
  // A directory in the file's place makes the read fail with something other than not-exist.
  // EnsureConfig must return that error and must not replace the directory.
  std::filesystem::create_directories(ConfigPath(tmp.path()));  // a folder where the file goes
  auto got = EnsureConfig(tmp.path(), std::nullopt, nullptr, AnyBinds);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(util::ErrNotExist));
  EXPECT_TRUE(std::filesystem::is_directory(ConfigPath(tmp.path())));
}

TEST(PickPort, SkipsUsedAndHeldPorts) {
  std::set<int> used = {24470, 24471};
  // Ports are tried upward from 24470. With 24470 and 24471 used, the first one left is 24472.
  EXPECT_EQ(pickPort([&](int p) { return used.count(p) > 0; }, AnyBinds), 24472);
  // A port this process holds cannot be bound.
  testsupport::HeldSocket held(false);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(canBindLocal(held.port()));
  // None of the range free: the system picks one, which can be bound.
  const int any = pickPort(nullptr, [](int) { return false; });
  EXPECT_TRUE(any < 24470 || any >= 24570) << any;
  EXPECT_GT(any, 0);
}

// The checks run in a fixed order: enabled, then port, then token. Only the first failing one is
// reported, so a case with two faults shows only the first. Ports 1024 and 65535 pass, 65536
// fails, and a 15-character token fails.
TEST(Problem, FirstProblemOnly) {
  struct Case {
    Config c;
    std::string want;
  } cases[] = {
      {.c = {.Enabled = false, .Port = 80, .Token = ""}, .want = "配置里 enabled 不是 true"},
      {.c = {.Enabled = true, .Port = 80, .Token = ""},
       .want = "port 必须是 1024 到 65535 之间的数字"},
      {.c = {.Enabled = true, .Port = 65536, .Token = "0123456789abcdef"},
       .want = "port 必须是 1024 到 65535 之间的数字"},
      {.c = {.Enabled = true, .Port = 1024, .Token = "0123456789abcde"},
       .want = "token 至少要 16 个字符"},
      {.c = {.Enabled = true, .Port = 65535, .Token = "0123456789abcdef"}, .want = ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.Problem(), c.want);
}

TEST(Config, JsonLeavesTheTokenOut) {
  Config c{.Enabled = true, .Port = 24471, .Token = "secret-token-0123", .Exclude = "a,b"};
  // The token is left out of the JSON, while selftest false and bypassGroupIsolation true are
  // still written.
  EXPECT_EQ(
      ToJson(c).dump(),
      R"({"enabled":true,"port":24471,"exclude":"a,b","selftest":false,"bypassGroupIsolation":true})");
}

TEST(ExcludeNames, SplitsAtEverySeparator) {
  // Separators are ASCII and full-width commas and semicolons, space, tab and the ideographic
  // space. Empty pieces between them are dropped.
  EXPECT_EQ(ExcludeNames("a,b;c，d；e f\tg\u3000h,,  "),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_TRUE(ExcludeNames(" , ").empty());
}

TEST(NormalizeExclude, KeepsTheFirstSpellingAndRefusesBadNames) {
  struct Case {
    std::string in;
    std::string want;
    std::string err;
  } cases[] = {
      {.in = "Steve；alex, STEVE  Alex", .want = "Steve,alex"},
      {.in = "", .want = ""},
      {.in = "069a79f4-44e9-4726-a5be-fad4a4bdda12",
       .want = "069a79f4-44e9-4726-a5be-fad4a4bdda12"},
      {.in = std::string(37, 'a'),
       .err = "「" + std::string(37, 'a') + "」太长了：玩家名最多 16 个字符，UUID 36 个"},
      {.in = "ok a=b", .err = "「a=b」里有不能用的字符 '='"},
      {.in = "x\x01y", .err = "「x\x01y」里有不能用的字符 '\\x01'"},
      {.in = "a\\b", .err = "「a\\b」里有不能用的字符 '\\\\'"},
      {.in = "名字，名字", .want = "名字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = NormalizeExclude(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  std::string many;
  // Forty 12-character names are each valid, yet together they pass the list's length limit.
  for (int i = 0; i < 40; ++i) many += "player" + std::to_string(100000 + i) + ",";
  auto too_long = NormalizeExclude(many);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "排除名单太长了");
}

TEST(SetExclude, WritesOnlyAChange) {
  testsupport::ScopedTempDir tmp;
  auto missing = SetExclude(tmp.path(), "a");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(util::ErrNotExist));

  ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), "exclude=a\n"));
  auto same = SetExclude(tmp.path(), "a");
  ASSERT_TRUE(same);
  // When the value already matches, the function returns false and writes nothing.
  EXPECT_FALSE(*same);

  ASSERT_TRUE(WriteFileAtomic(ConfigPath(tmp.path()), "exclude=a\n# c\nexclude=a\n"));
  auto twice = SetExclude(tmp.path(), "a");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(*twice);
  // When the key appears twice, the earlier line is dropped and the value stays at the later
  // line's place. That counts as a change, even though the value is the same.
  EXPECT_EQ(*util::ReadFile(ConfigPath(tmp.path())), "# c\nexclude=a\n");
}

}  // namespace
}  // namespace th::bridge
