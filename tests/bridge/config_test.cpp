#include "bridge/config.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "bridge/props.h"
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

}  // namespace
}  // namespace th::bridge
