/*
 * Tests AccessFor, which maps a caller's source and locality together with an op's Level,
 * LocalOnly and InGame flags to run, propose or a 403 refusal. It also tests how Registry applies
 * that rule in Available and Check. Make builds a minimal op with a no-op Run. RegistryAccess
 * fills a registry with the demo ops from RegisterDemo.
 */
#include <gtest/gtest.h>

#include "demo_ops.h"
#include "ops/registry.h"

namespace th::ops {
namespace {

using testing::Seen;

// The fixed title is what appears inside the refusal messages in the table below.
Op Make(Level level, bool local_only = false, bool in_game = false) {
  Op op;
  op.Name = "demo.op";
  op.Title = "开服";
  op.Level = level;
  op.LocalOnly = local_only;
  op.InGame = in_game;
  op.Run = [](const Context&, const Caller&, const Args&) { return Output(); };
  return op;
}

// Covered here: ui, api and lan run; LocalOnly refuses non-local callers; schedule refuses H;
// assistant runs R and proposes W; mcp proposes D even remotely and refuses H with its own AI
// message. gamechat runs only InGame ops, companion is refused even for InGame ops, and unknown or
// empty sources are refused.
TEST(Access, RuleTableBySourceAndLevel) {
  const char* run = "run";
  const char* propose = "propose";
  struct Case {
    const char* src;
    Level level;
    bool local_only;
    bool in_game;
    bool local;
    const char* want;  // "run", "propose" or the 403 message
  } cases[] = {
      {"ui", Level::H, false, false, true, run},
      {"api", Level::D, false, false, true, run},
      {"lan", Level::H, false, false, false, run},
      {"lan", Level::R, true, false, false, "「开服」仅支持在本机操作"},
      {"ui", Level::R, true, false, true, run},
      {"schedule", Level::D, false, false, true, run},
      {"schedule", Level::H, false, false, true, "「开服」只能由人操作"},
      {"assistant", Level::R, false, false, true, run},
      {"assistant", Level::W, false, false, true, propose},
      {"mcp", Level::D, false, false, false, propose},
      {"mcp", Level::H, false, false, true, "「开服」只能由人操作，AI 不能调用"},
      {"mcp", Level::W, true, false, false, "「开服」仅支持在本机操作"},
      {"gamechat", Level::R, false, true, false, run},
      {"gamechat", Level::R, false, false, false, "游戏内不能调用「开服」"},
      {"companion", Level::W, false, true, false, "游戏内不能调用「开服」"},
      {"companion", Level::H, false, true, false, "游戏内不能调用「开服」"},
      {"robot", Level::R, false, false, true, "未知的调用来源：\"robot\""},
      {"", Level::R, false, false, true, "未知的调用来源：\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + String(c.level));
    Op op = Make(c.level, c.local_only, c.in_game);
    Error refusal;
    Access a = AccessFor(op, Caller{.Source = c.src, .Local = c.local}, &refusal);
    // The chained conditional folds the three outcomes into one string, comparable with want.
    std::string got = a == Access::kRun       ? "run"
                      : a == Access::kPropose ? "propose"
                                              : refusal.message();
    EXPECT_EQ(got, c.want);
    if (a == Access::kRefuse) {
      // Every refusal carries code 403.
      EXPECT_EQ(CodeOf(refusal), 403);
    }
  }
}

// LocalMsg replaces the default local-only message. Local is left at its default here, and the
// call is refused as not local.
TEST(Access, LocalOnlyUsesItsOwnMessage) {
  Op op = Make(Level::W, true);
  op.LocalMsg = "请在本机打开";
  Error refusal;
  EXPECT_EQ(AccessFor(op, Caller{.Source = "lan"}, &refusal), Access::kRefuse);
  EXPECT_EQ(refusal.message(), "请在本机打开");
}

class RegistryAccess : public ::testing::Test {
 protected:
  RegistryAccess() : reg_(nullptr) { testing::RegisterDemo(&reg_, &seen_); }
  std::vector<std::string> Names(const Caller& c) {
    std::vector<std::string> out;
    // Names keeps the order Available returns, and the expectations below compare that order
    // exactly.
    for (const auto& op : reg_.Available(c)) out.push_back(op->Name);
    return out;
  }
  Seen seen_;
  Registry reg_;
};

TEST_F(RegistryAccess, AvailableFollowsTheRule) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Names({.Source = "schedule", .Local = true}),
            (V{"demo.info", "demo.players", "demo.start", "demo.delete", "demo.config",
               "demo.openpath", "demo.pick", "demo.fail", "demo.quiet"}));
  EXPECT_EQ(Names({.Source = "robot", .Local = true}), V{});
  EXPECT_EQ(Names({.Source = "gamechat"}), V{"demo.players"});
  EXPECT_EQ(Names({.Source = "lan"}), (V{"demo.info", "demo.players", "demo.start", "demo.delete",
                                         "demo.create", "demo.config", "demo.fail", "demo.quiet"}));
  EXPECT_EQ(Names({.Source = "assistant", .Local = true}),
            (V{"demo.info", "demo.players", "demo.start", "demo.delete", "demo.config",
               "demo.openpath", "demo.pick", "demo.fail", "demo.quiet"}));
}

// An unknown op gives 404 for every source, even ones refused for all ops, so unknown is answered
// before access. Do reports the same message.
TEST_F(RegistryAccess, CheckAnswersUnknownBeforeAccess) {
  for (const char* src : {"ui", "schedule", "assistant", "gamechat", "robot"}) {
    SCOPED_TRACE(src);
    Status s = reg_.Check({.Source = src}, "demo.nope");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(CodeOf(s.error()), 404);
    EXPECT_EQ(s.error().message(), "未知操作：demo.nope");
    DoResult r = reg_.Do({}, "demo.nope", "{}", {.Source = src});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), "未知操作：demo.nope");
  }
  EXPECT_TRUE(reg_.Check({.Source = "assistant"}, "demo.start").ok());
  // A known op the caller may not use gives 403 with that op's title.
  Status s = reg_.Check({.Source = "gamechat"}, "demo.info");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "游戏内不能调用「查看信息」");
  EXPECT_EQ(CodeOf(s.error()), 403);
}

}  // namespace
}  // namespace th::ops
