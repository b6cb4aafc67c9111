/*
 * Table tests for the player-facing texts: wait times, the help message, the quota report, hints
 * for malformed asks and the way a provider is named. Each row builds the inputs a caller would
 * pass, usually DefaultSettings with a few changes plus a facts struct describing the situation,
 * and compares the whole output string, so any change of wording shows up here. The hint cases go
 * through ParseAsk first, so they also depend on how it splits options from the question.
 */
#include "chatai/texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th::chatai {
namespace {

using namespace std::chrono_literals;

// Under a minute the wait is shown in whole seconds rounded up, so 59.2 s reads 60 秒; from 60 s on
// it is shown in minutes rounded up, so 61 s already reads 2 分钟.
TEST(WaitText, SecondsThenMinutes) {
  EXPECT_EQ(waitText(59200ms), "60 秒");
  EXPECT_EQ(waitText(45s), "45 秒");
  EXPECT_EQ(waitText(60s), "1 分钟");
  EXPECT_EQ(waitText(61s), "2 分钟");
  EXPECT_EQ(waitText(180s), "3 分钟");
}

TEST(HelpText, Table) {
  Settings none = DefaultSettings();
  // Every template is switched off, to show which help lines depend on templates.
  for (auto& [id, on] : none.Templates) on = false;
  Settings some = DefaultSettings();
  const std::string base =
      "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。\n"
      "问题前可加：/私（只回你，但你的提问别人照样看得到）、/额度（看今天还能问几次）、/帮助。\n"
      "想问命令怎么用，可以说 @AI /tp 怎么用。";
  // Authorized players also see /问, the option that answers without running commands.
  const std::string authorizedBase =
      "用法：@AI 你的问题，比如 @AI 今晚怎么打末影龙。\n"
      "问题前可加：/私（只回你，但你的提问别人照样看得到）、/问（只回答、不执行命令）、"
      "/额度（看今天还能问几次）、/帮助。\n"
      "想问命令怎么用，可以说 @AI /tp 怎么用。";
  struct Case {
    std::string name;
    Settings s;
    HelpFacts f;
    std::string want;
  };
  // The companion with an empty name must be left out of the listed names, and the first named
  // live one, Bob, becomes the example.
  const std::vector<Companion> bob = {Companion{.ID = 1, .Name = "Bob"},
                                      Companion{.ID = 2, .Name = ""},
                                      Companion{.ID = 3, .Name = "Amy"}};
  // The rows show that the template line appears only for authorized players with templates on,
  // and that an unconfigured AI adds a notice. Companion lines need linkLive and at least one
  // named live companion. A set companion name opens the text with who is speaking, and the
  // companion task line for authorized players appears even with every template off.
  for (const auto& c : std::vector<Case>{
           {"unauthorized", some, HelpFacts{.aiEnabled = true}, base},
           {"authorized without templates", none, HelpFacts{.authorized = true, .aiEnabled = true},
            authorizedBase},
           {"authorized with templates", some, HelpFacts{.authorized = true, .aiEnabled = true},
            authorizedBase +
                "\n你能让 AI "
                "帮你：改时间、改天气、把你传送到别人身边或某个坐标、给你加或清除状态效果、"
                "把你的出生点设在你现在的位置、找最近的结构和生物群系、看谁在线。"
                "AI 执行的命令，效果大家都看得到。"},
           {"AI not configured", some, HelpFacts{},
            base + "\nTarnhold 还没配置 AI，现在问不了问题。"},
           {"companions, unauthorized", some,
            HelpFacts{.companion = "Bob", .live = bob, .linkLive = true, .aiEnabled = true},
            "我是伙伴「Bob」。" + base +
                "\n也可以直接叫伙伴的名字，比如 @Bob 你好（现有：Bob、Amy）。"
                "\n只有服主授权的人能让伙伴干活。"},
           {"companions, authorized", none,
            HelpFacts{.authorized = true, .live = bob, .linkLive = true, .aiEnabled = true},
            authorizedBase + "\n也可以直接叫伙伴的名字，比如 @Bob 你好（现有：Bob、Amy）。"
                             "\n你能让伙伴跟着你、采集、去某处、打怪、给你东西、停下、说话，比如 "
                             "@Bob 跟着我、@AI "
                             "让Bob砍 10 个木头。活干完了会私下告诉你。"},
           {"link live without companions", some, HelpFacts{.linkLive = true, .aiEnabled = true},
            base},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(helpText(c.s, c.f), c.want);
  }
}

TEST(QuotaText, Table) {
  // Builds settings with only the three limits changed; as the rows show, a zero limit drops that
  // check.
  auto with = [](int64_t perPlayer, int64_t perServer, int64_t budget) {
    Settings s = DefaultSettings();
    s.PerPlayer = perPlayer;
    s.PerServer = perServer;
    s.Budget = budget;
    return s;
  };
  struct Case {
    std::string name;
    Settings s;
    QuotaFacts f;
    std::string want;
  };
  // Remaining counts clamp at zero, so 70 used of 60 reads 0. With linkLive, a second line gives
  // the other kind's own remaining count, 60 − 10 = 50. The server line appears with 59 left (241
  // of 300) but not with 61 left (239). Budget and feature quota are shown as a percentage, 400000
  // of 500000 is 80% and 999 of 1000 is 99%, and read as used up once the limit is reached; a zero
  // feature quota shows nothing.
  for (const auto& c : std::vector<Case>{
           {"plain", with(60, 300, 500000), QuotaFacts{.mine = 58},
            "你今天还能问 2 次（每天 60 次）。"},
           {"cooldown", with(60, 300, 500000), QuotaFacts{.mine = 58, .cooldownLeft = 5s},
            "你今天还能问 2 次（每天 60 次）。还要等 5 秒才能再问。"},
           {"over the limit", with(60, 0, 0), QuotaFacts{.mine = 70},
            "你今天还能问 0 次（每天 60 次）。"},
           {"no limit", with(0, 0, 0), QuotaFacts{.mine = 3}, "你今天问了 3 次，没有次数限制。"},
           {"companion no limit", with(0, 0, 0), QuotaFacts{.companion = true, .mine = 3},
            "你今天叫了伙伴 3 次，没有次数限制。"},
           {"companion with link", with(60, 0, 0),
            QuotaFacts{.companion = true, .mine = 1, .other = 10, .linkLive = true},
            "你今天还能叫伙伴 59 次（每天 60 次）。\n问 AI 另算，今天还能问 50 次。"},
           {"gamechat with link", with(60, 0, 0),
            QuotaFacts{.mine = 1, .other = 10, .linkLive = true},
            "你今天还能问 59 次（每天 60 次）。\n叫伙伴另算，今天还能叫 50 次。"},
           {"server near", with(60, 300, 0), QuotaFacts{.total = 241},
            "你今天还能问 60 次（每天 60 次）。\n全服今天只剩 59 次了。"},
           {"server not near", with(60, 300, 0), QuotaFacts{.total = 239},
            "你今天还能问 60 次（每天 60 次）。"},
           {"server used up", with(60, 300, 0), QuotaFacts{.total = 300},
            "你今天还能问 60 次（每天 60 次）。\n全服今天的次数已经用完了。"},
           {"budget 80%", with(60, 0, 500000), QuotaFacts{.tokens = 400000},
            "你今天还能问 60 次（每天 60 次）。\n全服今天的 AI 额度已经用了 80%。"},
           {"budget used", with(60, 0, 500000), QuotaFacts{.tokens = 500000},
            "你今天还能问 60 次（每天 60 次）。\n全服今天的 AI 额度已经用完了。"},
           {"feature quota near", with(60, 0, 0),
            QuotaFacts{.featureQuota = 1000, .featureUsed = 999},
            "你今天还能问 60 次（每天 60 次）。\n游戏内 AI今天的总额度已经用了 99%。"},
           {"feature quota used", with(60, 0, 0),
            QuotaFacts{.companion = true, .featureQuota = 1000, .featureUsed = 1000},
            "你今天还能叫伙伴 60 次（每天 60 次）。\nAI 伙伴今天的总额度已经用完了。"},
           {"no feature quota", with(60, 0, 0), QuotaFacts{.featureQuota = 0, .featureUsed = 5},
            "你今天还能问 60 次（每天 60 次）。"},
           {"huge counts", with(60, 1000000, 100000000000),
            QuotaFacts{.total = INT64_MIN + 1, .tokens = INT64_MAX},
            "你今天还能问 60 次（每天 60 次）。\n全服今天的 AI 额度已经用完了。"},
       }) {
    SCOPED_TRACE(c.name);
    // In the last row a negative server total adds no server line, and tokens at INT64_MAX against
    // the budget still read as used up.
    EXPECT_EQ(quotaText(c.s, c.f), c.want);
  }
}

TEST(HintText, Table) {
  struct Case {
    std::string message;
    bool authorized;
    std::string want;
  };
  // Each hint names the mistake and shows the corrected ask: an option glued to the question,
  // options glued together, an option after the question, an unknown option, or a bare slash. Only
  // authorized players see /问 in the list of options, and the how-to example reuses /abc but shows
  // /tp for /地图.
  for (const auto& c : std::vector<Case>{
           {"@AI /私今晚", false, "选项和问题之间要空一格，比如 @AI /私 今晚"},
           {"@AI /私/问 你好", false, "选项之间要空一格，比如 @AI /私 /问 你好"},
           {"@AI /帮助我", false, "选项和问题之间要空一格，比如 @AI /帮助 我"},
           {"@AI 今晚怎么打末影龙 /私", false, "选项要写在问题前面，比如 @AI /私 今晚怎么打末影龙"},
           {"@AI /abc", false,
            "不认识 /abc。可用：/私（只回你）、/额度、/帮助。\n想问命令怎么用，可以说 @AI /abc "
            "怎么用。"},
           {"@AI /地图", true,
            "不认识 /地图。可用：/私（只回你）、/问（只回答、不执行命令）、/额度、/帮助。\n"
            "想问命令怎么用，可以说 @AI /tp 怎么用。"},
           {"@AI / 你好", false,
            "/ 后面要紧跟选项名，比如 @AI /私 "
            "今晚怎么打末影龙。\n可用：/私（只回你）、/额度、/帮助。"},
       }) {
    SCOPED_TRACE(c.message);
    // ParseAsk must still accept each malformed message as an ask, or there would be nothing to
    // give a hint about.
    auto ask = ParseAsk(c.message, {"@AI"});
    ASSERT_TRUE(ask);
    EXPECT_EQ(hintText("@AI", *ask, c.authorized), c.want);
  }
}

TEST(ProviderName, Table) {
  struct Case {
    std::string id, url, name;
    bool found, local;
    std::string want;
  };
  // Unknown or missing providers get the generic name. A known name gets a space on each side
  // where it borders ASCII text, as the rows show: a name that starts and ends in ASCII gets two,
  // one that ends in ASCII only gets a trailing space, an all-CJK name gets none. A local provider
  // gets a fixed text. For custom URLs, a public host name or public address is shown padded;
  // private, link-local, loopback and documentation addresses, single-label hosts and unparsable
  // URLs all read as the generic custom text.
  for (const auto& c : std::vector<Case>{
           {"", "", "", false, false, "AI 服务商"},
           {"gone", "", "", false, false, "AI 服务商"},
           {"openai", "https://api.openai.com/v1", "OpenAI", true, false, " OpenAI "},
           {"deepseek", "", "深度求索 DeepSeek", true, false, "深度求索 DeepSeek "},
           {"kimi", "", "月之暗面", true, false, "月之暗面"},
           {"ollama", "http://127.0.0.1:11434", "Ollama", true, true,
            "开服那台电脑上的模型（Ollama，不会发到别处）"},
           {"custom", "https://ai.example.com:8443/v1", "自定义", true, false, " ai.example.com "},
           {"custom", "http://192.168.1.5:8080/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://10.1.2.3/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://172.20.0.1/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://169.254.1.1/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://127.0.0.1:9/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://[::1]:9/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://[2001:db8::1]/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://nas:8080/v1", "自定义", true, false, "自定义的 AI 服务"},
           {"custom", "http://8.8.8.8/v1", "自定义", true, false, " 8.8.8.8 "},
           {"custom", "not a url", "自定义", true, false, "自定义的 AI 服务"},
       }) {
    SCOPED_TRACE(c.id + " " + c.url);
    EXPECT_EQ(providerNameOf(c.id, c.url, c.name, c.found, c.local), c.want);
  }
}

}  // namespace
}  // namespace th::chatai
