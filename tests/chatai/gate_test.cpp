// The command gate: what is sent for each kind of command, every refusal text, and the
// promise that anything accepted is one printable ASCII line on an opened template.
#include "chatai/gate.h"

#include <gtest/gtest.h>

#include <random>

#include "chatai/settings.h"

namespace th::chatai {
namespace {

// Online players for every check. A name written in any case is replaced by its spelling here,
// e.g. "alex_2" becomes "Alex_2".
const std::vector<std::string> kOnline = {"Steve", "Alex_2"};

// Enables every template, so refusals in the tables come from argument checks rather than a closed
// template.
std::set<std::string> allTemplates() {
  std::set<std::string> out;
  for (const Template& t : Templates()) out.insert(t.ID);
  return out;
}

// One table row: ok decides whether want is compared with the accepted command or with the refusal
// message.
struct Case {
  std::string command;
  std::string want;  // the command sent, or the refusal
  bool ok;
};

void Check(const std::vector<Case>& cases, const std::set<std::string>& enabled) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto got = CheckCommand(c.command, "Steve", kOnline, enabled);
    // Comparing ok first, and printing whichever text came back, shows a wrong acceptance or
    // refusal at once.
    ASSERT_EQ(got.ok(), c.ok) << (got ? *got : got.error().message());
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST(Gate, AcceptedCommandsAndTheirNormalForm) {
  // The rows show the normal form. One leading "/" and a "minecraft:" head are removed, runs of
  // spaces collapse, and words and IDs are lowercased. Leading zeros drop from numbers ("007"
  // gives "7"). Where only the asker may be the target, the name is inserted or respelled as
  // "Steve".
  Check(
      {
          {"/time set DAY", "time set day", true},
          {"minecraft:time set day", "time set day", true},
          {"  time   query GameTime ", "time query gametime", true},
          {"weather rain 007", "weather rain 7", true},
          {"WEATHER Clear", "weather clear", true},
          {"tp 0 64 0", "tp Steve 0 64 0", true},
          {"tp ^ ^ ^5", "tp Steve ^ ^ ^5", true},
          {"tp steve ~1.5 -64 ~-0.25", "tp Steve ~1.5 -64 ~-0.25", true},
          {"teleport alex_2", "teleport Steve Alex_2", true},
          {"tp STEVE alex_2", "tp Steve Alex_2", true},
          {"effect give minecraft:Speed 30 4 TRUE", "effect give Steve minecraft:speed 30 4 true",
           true},
          {"effect give steve speed 30 0", "effect give Steve speed 30 0", true},
          {"effect clear", "effect clear Steve", true},
          {"effect clear Steve minecraft:speed", "effect clear Steve minecraft:speed", true},
          {"effect steve CLEAR", "effect Steve clear", true},
          {"effect Steve night_vision 600", "effect Steve night_vision 600", true},
          {"spawnpoint", "spawnpoint Steve", true},
          {"spawnpoint steve", "spawnpoint Steve", true},
          {"locate structure Minecraft:Village_Plains", "locate structure minecraft:village_plains",
           true},
          {"locate biome #minecraft:is_forest", "locate biome #minecraft:is_forest", true},
          {"locate village", "locate village", true},
          {"locatebiome minecraft:desert", "locatebiome minecraft:desert", true},
          {"list", "list", true},
          {"list UUIDS", "list uuids", true},
          {"gamemode Creative", "gamemode creative Steve", true},
          {"gamemode survival STEVE", "gamemode survival Steve", true},
          {"give diamond 2", "give Steve diamond 2", true},
          {"give steve minecraft:Oak_Log 064", "give Steve minecraft:oak_log 64", true},
          {"difficulty", "difficulty", true},
          {"difficulty HARD", "difficulty hard", true},
          {"seed", "seed", true},
      },
      allTemplates());
}

TEST(Gate, EveryRefusal) {
  const std::string tpUsage =
      "tp 只能把提问的人（Steve）传送到某个在线玩家身边或某个坐标：tp Steve <在线玩家> 或 tp "
      "Steve x y z";
  const std::string effectUsage =
      "effect 只能是 effect give Steve <效果> [秒] [等级] 或 effect clear Steve [效果]";
  // One row per refusal text. "//time" loses only one slash and is refused as "/time". "0" and
  // "6001" are out of range, while "1.5" and "1234567890" are refused as not integers. "tp steve"
  // is refused as a move onto oneself, and "tp Herobrine" as an offline target.
  Check(
      {
          {"  / ", "命令是空的", false},
          {"time set day\nop Steve", "命令里不能有换行。一次只能执行一条。", false},
          {"say §4hi", "命令里不能有 § 格式码", false},
          {"time\tset day", "命令里不能有控制字符（看不见的符号）。", false},
          {"time set day\x7f", "命令里不能有控制字符（看不见的符号）。", false},
          {"give 钻石", "命令里只能有英文字母、数字和半角符号（不能有中文和全角字符）", false},
          {"give \xff", "命令里只能有英文字母、数字和半角符号（不能有中文和全角字符）", false},
          {"op Steve", "op 命令永远不允许游戏内 AI 执行", false},
          {"minecraft:op Steve", "op 命令永远不允许游戏内 AI 执行", false},
          {"EXECUTE as Steve run kill", "execute 命令永远不允许游戏内 AI 执行", false},
          {"kill @e", "kill 命令永远不允许游戏内 AI 执行", false},
          {"tp @s 0 64 0",
           "不能用目标选择器（@s）。要指定玩家就直接写名字。「自己」写提问的人的名字。", false},
          {"tp Steve @p",
           "不能用目标选择器（@p）。要指定玩家就直接写名字。「自己」写提问的人的名字。", false},
          {"give @a diamond",
           "不能用目标选择器（@a）。要指定玩家就直接写名字。「自己」写提问的人的名字。", false},
          {"//time set day", "/time 不在允许执行的命令里", false},
          {"xp add Steve 5", "xp 不在允许执行的命令里", false},
          {"time set dawn",
           "time 只能是 time set day|night|noon|midnight 或 time query daytime|gametime|day",
           false},
          {"weather", "weather 只能是 weather clear|rain|thunder [秒]", false},
          {"weather snow", "weather 只能是 weather clear|rain|thunder [秒]", false},
          {"weather rain 0", "持续时间（秒）要在 1 到 6000 之间（0）", false},
          {"weather rain 6001", "持续时间（秒）要在 1 到 6000 之间（6001）", false},
          {"weather rain 1.5", "持续时间（秒）要写成整数（1.5）", false},
          {"weather rain 1234567890", "持续时间（秒）要写成整数（1234567890）", false},
          {"tp ~ ^ 5", tpUsage, false},
          {"tp 0 64", tpUsage, false},
          {"tp Herobrine 0 64 0", tpUsage, false},
          {"tp Alex_2 Steve", "只能传送提问的人自己（Steve），不能传送 Alex_2", false},
          {"tp Herobrine", "Herobrine 不在线，传送不过去", false},
          {"tp steve", "不能把 Steve 传送到自己身边", false},
          {"tp 123456789 0 0", tpUsage, false},
          {"effect give minecraft:speed 30 5", "等级最多 4（5）", false},
          {"effect give speed 30 x", "等级要写成整数（x）", false},
          {"effect give speed 601", "持续时间（秒）要在 1 到 600 之间（601）", false},
          {"effect give speed 30 1 maybe", "最后一个参数只能是 true 或 false（maybe）", false},
          {"effect give speed[x] 30", "效果的 ID 写得不对（speed[x]）", false},
          {"effect give", "effect 的写法：<效果> [秒] [等级]", false},
          {"effect give speed 1 1 true x", "effect 的写法：<效果> [秒] [等级]", false},
          {"effect give Alex_2 speed", "状态效果只能对提问的人自己（Steve）用，不能对 Alex_2 用",
           false},
          {"effect clear speed haste", effectUsage, false},
          {"effect clear Sp*eed", "效果的 ID 写得不对（Sp*eed）", false},
          {"effect", effectUsage, false},
          {"effect Alex_2 speed", effectUsage, false},
          {"spawnpoint Alex_2", "设出生点只能对提问的人自己（Steve）用，不能对 Alex_2 用", false},
          {"spawnpoint Steve 0 64 0",
           "spawnpoint 只能是 spawnpoint Steve（设在现在站的地方），不能带坐标", false},
          {"list all", "list 只能是 list 或 list uuids", false},
          {"locatebiome", "locatebiome 只能带一个生物群系 ID", false},
          {"locate structure", "locate 只能是 locate structure <ID> 或 locate biome <ID>", false},
          {"locate poi", "locate 只能是 locate structure <ID> 或 locate biome <ID>", false},
          {"locate structure a:b:c", "ID 写得不对（a:b:c），应形如 minecraft:village_plains",
           false},
          {"gamemode god", "gamemode 只能是 gamemode survival|creative|adventure|spectator Steve",
           false},
          {"gamemode creative Alex_2", "只能改提问的人自己（Steve）的游戏模式，不能改 Alex_2 的",
           false},
          {"give", "give 只能是 give Steve <物品> [数量]", false},
          {"give minecraft:diamond 65", "数量要在 1 到 64 之间（65）", false},
          {"give diamond[damage=1]",
           "物品的 ID 写得不对（diamond[damage=1]），只能是 minecraft:diamond 这样的 ID，不能带 "
           "NBT "
           "或组件",
           false},
          {"give Alex_2 diamond", "给物品只能对提问的人自己（Steve）用，不能对 Alex_2 用", false},
          {"difficulty extreme", "difficulty 只能是 difficulty peaceful|easy|normal|hard", false},
          {"seed 1", "seed 不带参数", false},
      },
      allTemplates());
}

TEST(Gate, LengthComesFirstAndClosedTemplatesBeforeTheirChecks) {
  // The 13 characters of "give diamond " plus 188 digits make 201.
  const std::string long201 = "give diamond " + std::string(188, '1');
  ASSERT_EQ(long201.size(), 201u);
  // Swapping the first 5 characters for "op\n@a" keeps 201 characters while adding a newline, a
  // never-allowed head and a selector. Only the length refusal comes back, so length is checked
  // before all of these.
  auto r = CheckCommand("op\n@a" + long201.substr(5), "Steve", kOnline, allTemplates());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "命令太长了（最多 200 个字符）");
  // One character shorter gives 200, which passes the length check and is refused for another
  // reason.
  auto r200 = CheckCommand(long201.substr(1), "Steve", kOnline, allTemplates());
  ASSERT_FALSE(r200);
  EXPECT_NE(r200.error().message(), "命令太长了（最多 200 个字符）");

  // Closed by default: gamemode, give, difficulty, seed.
  std::set<std::string> defaults;
  for (const Template& t : Templates()) {
    if (t.Default) defaults.insert(t.ID);
  }
  // With give closed, "give @a diamond" still gets the selector refusal, so selectors are checked
  // before templates. "give diamond 99" gets the closed-template refusal, not the 1–64 range one,
  // so templates are checked before arguments.
  Check(
      {
          {"give @a diamond",
           "不能用目标选择器（@a）。要指定玩家就直接写名字。「自己」写提问的人的名字。", false},
          {"give diamond 99", "服主没有打开「给自己物品」（give）这类命令", false},
          {"gamemode god", "服主没有打开「改自己的游戏模式」（gamemode）这类命令", false},
          {"seed", "服主没有打开「看种子」（seed）这类命令", false},
          {"list", "list", true},
      },
      defaults);
  // An empty enabled set closes every template, time included.
  Check({{"time set day", "服主没有打开「改时间、查时间」（time）这类命令", false}}, {});
}

TEST(Gate, NeverAllowedHeadsAreEightyAndBeatTemplates) {
  EXPECT_EQ(neverAllowed().size(), 80u);
  for (const std::string& head : neverAllowed()) {
    // Appending " @a" gives every head a selector, yet the never-allowed refusal still wins even
    // with every template open.
    auto r = CheckCommand(head + " @a", "Steve", kOnline, allTemplates());
    ASSERT_FALSE(r) << head;
    EXPECT_EQ(r.error().message(), head + " 命令永远不允许游戏内 AI 执行");
  }
}

TEST(Gate, ALooselyRecognisedNameThatCannotGoIntoACommand) {
  for (const std::string name : {"a@b", "名字", "a\"b", ""}) {
    // Each name is also in the online list, so only its form causes the refusal once tp must write
    // it into the command.
    auto r = CheckCommand("tp 0 64 0", name, {name}, allTemplates());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "提问的人的名字（" + name + "）没法安全地写进命令，没有执行");
  }
  // Commands that do not name the player still pass.
  EXPECT_EQ(*CheckCommand("weather clear", "a@b", {"a@b"}, allTemplates()), "weather clear");
}

TEST(Gate, Helpers) {
  // Case is ignored, but only whole words match.
  EXPECT_TRUE(oneOf("DAY", {"day", "night"}));
  EXPECT_FALSE(oneOf("days", {"day", "night"}));
  // num drops leading zeros. "-1" is refused as not an integer rather than as out of range.
  EXPECT_EQ(*num("0010", 64, "数量"), "10");
  EXPECT_EQ(num("-1", 64, "数量").error().message(), "数量要写成整数（-1）");
  // coords needs exactly three parts, and "^" parts cannot mix with "~" or plain numbers. "1.",
  // "~~1" and a number with 7 decimals are refused.
  EXPECT_TRUE(coords({"~", "~", "~"}));
  EXPECT_TRUE(coords({"^1", "^", "^-2.5"}));
  EXPECT_FALSE(coords({"^1", "~", "^"}));
  EXPECT_FALSE(coords({"1", "2"}));
  EXPECT_FALSE(coords({"1.", "2", "3"}));
  EXPECT_FALSE(coords({"1.1234567", "2", "3"}));
  EXPECT_FALSE(coords({"~~1", "2", "3"}));
  // Lookup ignores case, so "Alex" finds a listed name. With "alex" and "ALEX" both listed, the
  // later one is kept.
  cmdCtx c = newCmdCtx("Steve", {"alex", "ALEX"}, {});
  EXPECT_EQ(*c.player("Alex"), "ALEX");  // a later duplicate replaces the earlier one
  EXPECT_TRUE(c.isSelf("sTEVE"));
}

// Any command is refused, or comes out as one printable ASCII line without "@", headed
// by the word of an opened template.
TEST(Gate, RandomCommandsComeOutSafeOrNotAtAll) {
  // Valid command words are mixed with selectors, slashes, control characters, "§", CJK, an
  // invalid byte and JSON characters.
  const std::vector<std::string> pieces = {
      "time",       "set",        "day",        "weather",  "clear",      "tp",
      "teleport",   "Steve",      "Alex_2",     "0",        "~",          "^5",
      "-64",        "effect",     "give",       "clear",    "speed",      "30",
      "4",          "true",       "spawnpoint", "locate",   "structure",  "Minecraft:Village",
      "list",       "uuids",      "gamemode",   "creative", "difficulty", "hard",
      "seed",       "op",         "@a",         "@",        "/",          "//",
      ":",          "minecraft:", "\n",         "\r",       "\t",         "\x7f",
      "§",          "钻石",       "\xff",       "#tag",     "007",        "65",
      "1234567890", "a:b:c",      " ",          "  ",       "[x]",        "\"",
      "\\",         "{",          "}",          ";"};
  std::set<std::string> heads;
  // spawnpoint, list, gamemode, difficulty and seed stay closed, so output headed by any of them
  // fails the template check below.
  const std::set<std::string> enabled = {"time", "weather", "tp", "effect", "locate", "give"};
  std::mt19937 rng(47);
  for (int i = 0; i < 20000; ++i) {
    std::string cmd;
    // Each command has 0 to 6 parts. About a quarter are raw bytes from 0 to 255, NUL and
    // non-ASCII included, and two thirds of parts are followed by a space.
    const int n = static_cast<int>(rng() % 7);
    for (int k = 0; k < n; ++k) {
      if (rng() % 4 == 0) {
        cmd += static_cast<char>(rng() % 256);
      } else {
        cmd += pieces[rng() % pieces.size()];
      }
      if (rng() % 3 != 0) cmd += ' ';
    }
    auto r = CheckCommand(cmd, "Steve", kOnline, enabled);
    if (!r) continue;
    const std::string& out = *r;
    ASSERT_FALSE(out.empty()) << cmd;
    for (char ch : out) {
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7f) << cmd << " -> " << out;
      ASSERT_NE(ch, '@') << cmd;
    }
    // An accepted command must contain something besides spaces.
    ASSERT_NE(out.find_first_not_of(' '), std::string::npos);
    // With no space in the output, the whole output is the head.
    const std::string head = out.substr(0, out.find(' '));
    // Maps each command word that may head an output to a template ID, e.g. "teleport" to "tp" and
    // "locatebiome" to "locate".
    static const std::map<std::string, std::string> idOf = {
        {"time", "time"},         {"weather", "weather"},    {"tp", "tp"},
        {"teleport", "tp"},       {"effect", "effect"},      {"spawnpoint", "spawnpoint"},
        {"locate", "locate"},     {"locatebiome", "locate"}, {"list", "locate"},
        {"gamemode", "gamemode"}, {"give", "give"},          {"difficulty", "difficulty"},
        {"seed", "seed"}};
    auto it = idOf.find(head);
    ASSERT_NE(it, idOf.end()) << cmd << " -> " << out;
    ASSERT_TRUE(enabled.contains(it->second)) << cmd << " -> " << out;
    heads.insert(head);
  }
  // At least 4 distinct heads shows the generator reaches accepted commands, so the checks above
  // are not passing on refusals alone.
  EXPECT_GE(heads.size(), 4u);  // the generator does reach accepted commands
}

}  // namespace
}  // namespace th::chatai
