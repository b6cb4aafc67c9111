/*
 * Tests that settings load from the settings file in a folder, that they save back as version 2,
 * that prefixes are checked, and how patches apply. A missing, malformed or wrongly typed file
 * yields the defaults. Limit values are taken as follows: in version 2 a limit is honored when the
 * "custom" list names it; in older files a value is kept and flagged custom when it differs from
 * the values the cases show being dropped. Apply validates a Patch against a base Settings and
 * returns either a new Settings or the first error message, leaving the base untouched.
 */
#include "chatai/settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::chatai {
namespace {

// Shared tail of the bad-character error for prefixes and aliases.
const std::string kCharMsgTail = "里有不能用的字符（空格、/、、、冒号、逗号、< > \" \\ §）";

// Ids of the templates switched on, in the map's key order, which is alphabetical in the
// expectations.
std::vector<std::string> OpenTemplates(const Settings& s) {
  std::vector<std::string> out;
  for (const auto& [id, on] : s.Templates) {
    if (on) out.push_back(id);
  }
  return out;
}

TEST(Settings, DefaultsWithoutAFile) {
  testsupport::ScopedTempDir dir;
  Settings s = loadSettings(dir.path());
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Prefix, "@AI");
  EXPECT_TRUE(s.Aliases.empty());
  EXPECT_TRUE(s.Allowed.empty());
  // Six of the ten templates are on by default.
  EXPECT_EQ(OpenTemplates(s),
            (std::vector<std::string>{"effect", "locate", "spawnpoint", "time", "tp", "weather"}));
  EXPECT_EQ(s.Templates.size(), 10u);
  EXPECT_EQ(s.Cooldown, 8);
  EXPECT_EQ(s.PerPlayer, 60);
  EXPECT_EQ(s.PerServer, 300);
  EXPECT_EQ(s.Budget, 500000);
  // No limit is marked custom, so Prefixes holds just the default prefix.
  EXPECT_EQ(s.custom, 0u);
  EXPECT_EQ(s.Prefixes(), std::vector<std::string>{"@AI"});
}

TEST(Settings, TemplateTableOrder) {
  std::vector<std::string> ids;
  for (const auto& t : Templates()) ids.push_back(t.ID);
  // The table order differs from the alphabetical order of the settings map.
  EXPECT_EQ(ids, (std::vector<std::string>{"time", "weather", "tp", "effect", "spawnpoint",
                                           "locate", "gamemode", "give", "difficulty", "seed"}));
  // The tenth template, seed, is read-only and off by default.
  EXPECT_EQ(util::Dump(ToJson(Templates()[9])),
            R"({"id":"seed","title":"看种子","usage":"seed","limit":"只读","default":false})");
}

struct LoadCase {
  std::string name, file;
  std::function<void(const Settings&)> check;
};

TEST(Settings, LoadTable) {
  // Builds aliases @b0 through @b11; loading keeps the first eight.
  std::string twelve = R"({"v":2,"aliases":[)";
  for (int i = 0; i < 12; ++i)
    twelve += (i ? "," : "") + std::string("\"@b") + std::to_string(i) + "\"";
  twelve += "]}";
  const std::vector<LoadCase> cases = {
      {"v1 old defaults follow the new ones", R"({"v":1,"cooldown":15,"perPlayer":30})",
       [](const Settings& s) {
         // In a version 1 file, cooldown 15 and perPlayer 30 give way to 8 and 60 and are not
         // marked custom.
         EXPECT_EQ(s.Cooldown, 8);
         EXPECT_EQ(s.PerPlayer, 60);
         EXPECT_EQ(s.custom, 0u);
       }},
      {"v1 own value is kept as set", R"({"v":1,"cooldown":20,"budget":500000})",
       [](const Settings& s) {
         // A version 1 cooldown of 20 is kept and flagged; budget 500000 equals the default, so it
         // is not flagged.
         EXPECT_EQ(s.Cooldown, 20);
         EXPECT_EQ(s.custom, kCustomCooldown);
       }},
      {"v0 value equal to the new default", R"({"cooldown":8,"perServer":301})",
       [](const Settings& s) {
         // With no "v", cooldown 8 equals the default and is not flagged, while perServer 301 is
         // kept and flagged.
         EXPECT_EQ(s.custom, kCustomPerServer);
         EXPECT_EQ(s.PerServer, 301);
       }},
      {"v2 without the limit in custom", R"({"v":2,"cooldown":20,"custom":[]})",
       [](const Settings& s) { EXPECT_EQ(s.Cooldown, 8); }},
      {"v2 without custom", R"({"v":2,"cooldown":20})",
       [](const Settings& s) { EXPECT_EQ(s.Cooldown, 8); }},
      {"v2 with custom", R"({"v":2,"cooldown":0,"budget":7,"custom":["cooldown","budget"]})",
       [](const Settings& s) {
         EXPECT_EQ(s.Cooldown, 0);
         EXPECT_EQ(s.Budget, 7);
         EXPECT_EQ(s.custom, kCustomCooldown | kCustomBudget);
       }},
      {"out of range is ignored", R"({"v":2,"cooldown":3601,"custom":["cooldown"]})",
       [](const Settings& s) {
         // 3601 is above the 0–3600 range, so it is dropped and left unflagged even though
         // "custom" lists it.
         EXPECT_EQ(s.Cooldown, 8);
         EXPECT_EQ(s.custom, 0u);
       }},
      {"a dead pattern", R"({"v":2,"pattern":"(?P<name>"})",
       [](const Settings& s) { EXPECT_EQ(s.Pattern, ""); }},
      {"a live pattern", R"x({"v":2,"pattern":"(?P<name>\\w+): (?P<msg>.*)"})x",
       [](const Settings& s) {
         EXPECT_EQ(s.Pattern, "(?P<name>\\w+): (?P<msg>.*)");
         // Rules compiles a valid pattern.
         EXPECT_NE(s.Rules().Pattern, nullptr);
       }},
      {"12 aliases keep 8", twelve,
       [](const Settings& s) {
         ASSERT_EQ(s.Aliases.size(), 8u);
         EXPECT_EQ(s.Aliases.back(), "@b7");
       }},
      {"bad entries are skipped",
       R"({"prefix":"@ A","aliases":["@ok","a b",null],"allowed":["Steve","史蒂夫","x-y"]})",
       [](const Settings& s) {
         // A prefix containing a space falls back to the default; "a b" and null aliases are
         // skipped; allowed keeps plain letter, digit and underscore names.
         EXPECT_EQ(s.Prefix, "@AI");
         EXPECT_EQ(s.Aliases, std::vector<std::string>{"@ok"});
         EXPECT_EQ(s.Allowed, std::vector<std::string>{"Steve"});
       }},
      {"templates", R"({"templates":{"give":true,"time":false,"nope":true}})",
       [](const Settings& s) {
         EXPECT_TRUE(s.Templates.at("give"));
         EXPECT_FALSE(s.Templates.at("time"));
         // Unknown template ids are dropped, not stored.
         EXPECT_FALSE(s.Templates.contains("nope"));
       }},
      {"other fields",
       R"({"enabled":true,"prefix":"！AI","looseNames":true,"anyThread":true,"x":1})",
       [](const Settings& s) {
         EXPECT_TRUE(s.Enabled);
         EXPECT_EQ(s.Prefix, "！AI");
         EXPECT_TRUE(s.Loose);
         EXPECT_TRUE(s.AnyThread);
       }},
      {"a wrong type gives the defaults", R"({"enabled":"yes","cooldown":20})",
       [](const Settings& s) {
         // One wrongly typed field discards the whole file, so the cooldown of 20 is lost as well.
         EXPECT_FALSE(s.Enabled);
         EXPECT_EQ(s.Cooldown, 8);
       }},
      {"a float limit gives the defaults", R"({"enabled":true,"cooldown":20.5})",
       [](const Settings& s) { EXPECT_FALSE(s.Enabled); }},
      {"not JSON", "{", [](const Settings& s) { EXPECT_EQ(s.Prefix, "@AI"); }},
      {"not an object", "[]", [](const Settings& s) { EXPECT_EQ(s.Prefix, "@AI"); }},
      {"nulls are absent", R"({"enabled":null,"aliases":null,"templates":null,"v":null})",
       [](const Settings& s) { EXPECT_EQ(s.Templates.size(), 10u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so no file leaks into the next case.
    testsupport::ScopedTempDir dir;
    ASSERT_TRUE(util::WriteFile(dir.path() / kSettingsFile, c.file));
    c.check(loadSettings(dir.path()));
  }
}

TEST(Settings, SaveWritesVersionTwoWithCustom) {
  testsupport::ScopedTempDir dir;
  // Loading this marks cooldown custom, so the save below lists it.
  ASSERT_TRUE(util::WriteFile(dir.path() / kSettingsFile, R"({"v":1,"cooldown":20})"));
  Settings s = loadSettings(dir.path());
  s.Enabled = true;
  s.Aliases = {"@Bot"};
  s.Allowed = {"Steve"};
  s.Pattern = "<a&b>";
  ASSERT_TRUE(saveSettings(dir.path(), s));
  auto text = util::ReadFile(dir.path() / kSettingsFile);
  ASSERT_TRUE(text);
  // Keys come in a fixed order, templates sorted, with two-space indent and a closing newline.
  EXPECT_EQ(*text, R"({
  "v": 2,
  "enabled": true,
  "prefix": "@AI",
  "aliases": [
    "@Bot"
  ],
  "allowed": [
    "Steve"
  ],
  "templates": {
    "difficulty": false,
    "effect": true,
    "gamemode": false,
    "give": false,
    "locate": true,
    "seed": false,
    "spawnpoint": true,
    "time": true,
    "tp": true,
    "weather": true
  },
  "cooldown": 20,
  "perPlayer": 60,
  "perServer": 300,
  "budget": 500000,
  "looseNames": false,
  "anyThread": false,
  "pattern": "<a&b>",
  "custom": [
    "cooldown"
  ]
}
)");
  // An empty pattern is omitted, and custom 0 is written as an empty list.
  s.Pattern.clear();
  s.custom = 0;
  ASSERT_TRUE(saveSettings(dir.path(), s));
  text = util::ReadFile(dir.path() / kSettingsFile);
  EXPECT_EQ(text->find("\"pattern\""), std::string::npos);
  EXPECT_NE(text->find("\"custom\": []"), std::string::npos);
  // What was written reads back the same.
  Settings back = loadSettings(dir.path());
  EXPECT_EQ(back.Aliases, s.Aliases);
  // Because "custom" is empty, the saved cooldown of 20 is ignored on reload and 8 comes back.
  EXPECT_EQ(back.Cooldown, 8);
}

// Length counts characters, not bytes: three CJK characters pass, seventeen fail; the ideographic
// space and the full-width comma are among the rejected characters.
TEST(CheckPrefix, Messages) {
  struct Case {
    std::string text, msg;
  };
  for (const auto& c : std::vector<Case>{
           {"@AI", ""},
           {"！问问", ""},
           {"", "前缀要 1–16 个字：\"\""},
           {"一二三四五六七八九十一二三四五六七",
            "前缀要 1–16 个字：\"一二三四五六七八九十一二三四五六七\""},
           {"@A I", "前缀「@A I」" + kCharMsgTail},
           {"@A，I", "前缀「@A，I」" + kCharMsgTail},
           {"@A/I", "前缀「@A/I」" + kCharMsgTail},
           {"§AI", "前缀「§AI」" + kCharMsgTail},
           {"@A\u3000I", "前缀「@A\u3000I」" + kCharMsgTail},
       }) {
    SCOPED_TRACE(c.text);
    Status s = checkPrefix(c.text);
    // An ok Status is true, and the message is compared only on failure.
    EXPECT_EQ(s ? std::string() : s.error().message(), c.msg);
  }
}

struct PatchCase {
  std::string name;
  Patch patch;
  std::string msg;  // "" when it applies
  std::function<void(const Settings&)> check = nullptr;
};

TEST(Apply, Table) {
  const std::string seventeen = "一二三四五六七八九十一二三四五六七";
  std::vector<std::string> nine, many;
  for (int i = 0; i < 9; ++i) nine.push_back("@b" + std::to_string(i));
  // Nine aliases and 201 names are each one past the caps of 8 and 200.
  for (int i = 0; i < 201; ++i) many.push_back("p" + std::to_string(i));
  const std::vector<PatchCase> cases = {
      {"templates only", Patch{.templates = std::map<std::string, bool>{{"give", true}}}, "",
       [](const Settings& s) {
         // Only the named template changes; the others keep their defaults and no limit is
         // touched.
         EXPECT_TRUE(s.Templates.at("give"));
         EXPECT_TRUE(s.Templates.at("time"));
         EXPECT_FALSE(s.Templates.at("seed"));
         EXPECT_EQ(s.Cooldown, 8);
         EXPECT_EQ(s.custom, 0u);
       }},
      {"aliases merge by case", Patch{.aliases = std::vector<std::string>{"@Bot", "@bot", "  "}},
       "", [](const Settings& s) { EXPECT_EQ(s.Aliases, std::vector<std::string>{"@Bot"}); }},
      {"perPlayer marked although default", Patch{.perPlayer = 60}, "",
       [](const Settings& s) { EXPECT_EQ(s.custom, kCustomPerPlayer); }},
      {"allowed sorted and merged",
       Patch{.allowed = std::vector<std::string>{" steve", "Alex", "STEVE", "bob"}}, "",
       [](const Settings& s) {
         // Names are trimmed and merged without regard to case, keeping the first spelling, then
         // sorted; Authorized ignores case.
         EXPECT_EQ(s.Allowed, (std::vector<std::string>{"Alex", "bob", "steve"}));
         EXPECT_TRUE(s.Authorized("Steve"));
         EXPECT_FALSE(s.Authorized("Herobrine"));
       }},
      {"prefix trimmed", Patch{.enabled = true, .prefix = std::string(" @Bot ")}, "",
       [](const Settings& s) {
         // The prefix is trimmed before it is checked.
         EXPECT_EQ(s.Prefix, "@Bot");
         EXPECT_TRUE(s.Enabled);
       }},
      {"pattern trimmed and cleared", Patch{.pattern = std::string("  ")}, "",
       [](const Settings& s) { EXPECT_EQ(s.Pattern, ""); }},
      {"budget -1", Patch{.budget = -1}, "全服每天的 token 要在 0 到 1000 亿之间（0 表示不限）"},
      {"budget too big", Patch{.budget = 100000000001},
       "全服每天的 token 要在 0 到 1000 亿之间（0 表示不限）"},
      {"cooldown 3601", Patch{.cooldown = 3601}, "冷却要在 0 到 3600 之间（0 表示不限）"},
      {"perPlayer -1", Patch{.perPlayer = -1}, "每人每天的次数要在 0 到 100000 之间（0 表示不限）"},
      {"perServer", Patch{.perServer = 1000001},
       "全服每天的次数要在 0 到 1000000 之间（0 表示不限）"},
      {"prefix 17", Patch{.prefix = seventeen}, "前缀要 1–16 个字：\"" + seventeen + "\""},
      {"prefix space", Patch{.prefix = std::string("@A I")}, "前缀「@A I」" + kCharMsgTail},
      {"prefix full-width comma", Patch{.prefix = std::string("@A，I")},
       "前缀「@A，I」" + kCharMsgTail},
      {"prefix blank", Patch{.prefix = std::string("  ")}, "前缀要 1–16 个字：\"\""},
      {"alias too long", Patch{.aliases = std::vector<std::string>{seventeen}},
       "别名要 1–16 个字：\"" + seventeen + "\""},
      {"alias bad char", Patch{.aliases = std::vector<std::string>{"a:b"}},
       "别名「a:b」" + kCharMsgTail},
      {"nine aliases", Patch{.aliases = nine}, "别名最多 8 个"},
      {"bad name", Patch{.allowed = std::vector<std::string>{"Ste-ve"}},
       "「Ste-ve」不能授权：名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，"
       "可以打开「放宽名字规则」"},
      {"blank name", Patch{.allowed = std::vector<std::string>{" "}},
       "「」不能授权：名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，"
       "可以打开「放宽名字规则」"},
      {"201 names", Patch{.allowed = many}, "能执行命令的玩家最多 200 个"},
      {"unknown template", Patch{.templates = std::map<std::string, bool>{{"op", true}}},
       "没有这个命令模板：op"},
      {"pattern too long", Patch{.pattern = std::string(501, 'a')}, "自定义正则最多 500 个字"},
      {"pattern without groups", Patch{.pattern = std::string("(.*)")},
       "自定义正则要有两个命名分组：(?P<name>…) 是名字，(?P<msg>…) 是聊天内容"},
  };
  // Every patch applies to the same defaults; failing cases must match the message exactly.
  const Settings base = DefaultSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.patch, base);
    if (!c.msg.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.msg);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    c.check(*got);
  }
}

TEST(Apply, AllOrNothingAndTheCurrentStaysAsItWas) {
  Settings base = DefaultSettings();
  // The budget of −1 fails, so neither enabled nor the cooldown is applied.
  auto got = Apply(Patch{.enabled = true, .cooldown = 5, .budget = -1}, base);
  ASSERT_FALSE(got);
  EXPECT_FALSE(base.Enabled);
  EXPECT_EQ(base.Cooldown, 8);
  auto ok = Apply(Patch{.aliases = std::vector<std::string>{"@x"}}, base);
  ASSERT_TRUE(ok);
  // Apply returns a new Settings and leaves `base` as it was.
  EXPECT_TRUE(base.Aliases.empty());
  // Prefixes lists the prefix first, then the aliases.
  EXPECT_EQ(ok->Prefixes(), (std::vector<std::string>{"@AI", "@x"}));
}

}  // namespace
}  // namespace th::chatai
