/*
 * Drives Registry::Do and DoText end to end against the demo operations, with a real Log writing
 * into a temporary folder. Each test calls an op with JSON argument text and a Caller, then checks
 * three things: the DoResult (value, text, proposal, or error with its code), the arguments the
 * demo ops noted in Seen, and the log lines. The cases cover proposals for AI callers, argument
 * normalisation and validation, human-only parameters, local-only ops and which calls reach the
 * log.
 */
#include <gtest/gtest.h>

#include "demo_ops.h"
#include "ops/registry.h"

namespace th::ops {
namespace {

using testing::Demo;
using testing::LogLines;
using testing::Seen;
using testing::TempDir;

class Run : public ::testing::Test {
 protected:
  // Members are built in declaration order: dir_ exists before the Log inside it, and log_ before
  // reg_ receives it. Reordering the fields would build them from members not yet constructed.
  Run() : log_(std::make_shared<Log>(dir_.path() / "logs" / "ops")), reg_(log_) {
    testing::RegisterDemo(&reg_, &seen_);
  }
  DoResult Do(std::string_view name, std::string_view args, Caller c) {
    // The empty braces pass a default Context; every call in the fixture goes through the same
    // registry and demo ops.
    return reg_.Do({}, name, args, c);
  }
  std::vector<std::string> Lines() { return LogLines(log_->folder()); }

  TempDir dir_;
  Seen seen_;
  std::shared_ptr<Log> log_;
  Registry reg_;
};

TEST_F(Run, WriteFromAssistantIsProposedAndFromUIRuns) {
  // An assistant asking for a write op gets a proposal naming the op instead of a run, so
  // seen_.runs stays 0. The same call from the local UI runs it and returns its value.
  DoResult r = Do("demo.start", R"({"inst":"survival"})", {.Source = "assistant"});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.proposal);
  EXPECT_EQ(seen_.runs, 0);
  EXPECT_EQ(r.proposal->Op, "demo.start");

  r = Do("demo.start", R"({"inst":"survival"})", {.Source = "ui", .Actor = "本机", .Local = true});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.proposal);
  EXPECT_EQ(r.value, "ok");
  EXPECT_EQ(seen_.runs, 1);
}

TEST_F(Run, ArgumentsReachRunNormalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  ", "{}"},
      {"null", "{}"},
      {R"({"port":1.50,"big":12345678901234567890123,"z":-0})",
       R"({"big":12345678901234567890123,"port":1.50,"z":-0})"},
      {R"({"html":"<a&b>"})", R"({"html":"<a&b>"})"},
  };
  // Blank text and null both become an empty object. Numbers keep their exact spelling (1.50, -0,
  // a 23-digit integer) while members are sorted by name, and HTML characters are not escaped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    DoResult r = Do("demo.info", c.in, {.Source = "ui"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen_.args.back(), c.want);
  }
}

TEST_F(Run, BadArgumentsAreRefusedWith400AndNotRecorded) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  } cases[] = {
      {"demo.info", "[1]", "参数应为 JSON 对象"},
      {"demo.info", "{} {}", "参数不是合法的 JSON：对象后面还有多余内容"},
      {"demo.start", "{}", "缺少参数 inst"},
      {"demo.start", R"({"inst":""})", "参数 inst 应为 1 到 100 个字"},
  };
  // Each case is refused before Run, for one of four reasons: a non-object, content after the
  // object, a missing required member, or a string shorter than its minimum. All give code 400.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    DoResult r = Do(c.name, c.args, {.Source = "ui"});
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message(), c.want);
    EXPECT_EQ(CodeOf(*r.err), 400);
  }
  EXPECT_EQ(seen_.runs, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(Run, AICallerLosesHumanOnlyMembersWhateverTheirCase) {
  // eula is human-only and required: an AI caller is not asked for it, and no spelling
  // of it survives into the arguments.
  DoResult r = Do("demo.config", R"({"EULA":true,"Eula":true,"eula":true,"name":"a"})",
                  {.Source = "assistant"});
  // When the call fails, the error message is printed to explain why.
  ASSERT_TRUE(r.ok()) << r.err->message();
  ASSERT_TRUE(r.proposal);
  EXPECT_EQ(r.proposal->Args.text(), R"({"name":"a"})");

  // A person keeps every member; the exact spelling is required of them.
  r = Do("demo.config", R"({"EULA":true,"name":"a"})", {.Source = "ui"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "缺少参数 eula");
  r = Do("demo.config", R"({"EULA":true,"eula":false,"name":"a"})", {.Source = "ui"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen_.args.back(), R"({"EULA":true,"eula":false,"name":"a"})");
}

TEST_F(Run, LocalOnlyFromLANUsesItsMessage) {
  // A LAN caller is not local, so a local-only op is refused with 403 and that op's own message.
  // demo.pick shows a second op with a different message.
  DoResult r = Do("demo.openpath", "{}", {.Source = "lan", .Actor = "192.168.1.5"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "只能在这台电脑上打开文件夹");
  EXPECT_EQ(CodeOf(*r.err), 403);
  r = Do("demo.pick", "{}", {.Source = "lan"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->message(), "「选择文件夹」仅支持在本机操作");
  r = Do("demo.openpath", "{}", {.Source = "ui", .Local = true});
  EXPECT_TRUE(r.ok());
}

TEST_F(Run, RecordsWritesButNotReadsOrNoLog) {
  Caller ui{.Source = "ui", .Actor = "本机", .Local = true};
  // A read op and an op marked not to log both leave the log empty.
  ASSERT_TRUE(Do("demo.info", "{}", ui).ok());
  ASSERT_TRUE(Do("demo.quiet", "{}", ui).ok());
  EXPECT_TRUE(Lines().empty());

  // Each log line decodes into a Record. inst goes into its own field, password is masked, and
  // only the remaining members stay in Args.
  ASSERT_TRUE(Do("demo.start", R"({"inst":"s1","password":"hunter2","port":25565})", ui).ok());
  DoResult failed = Do("demo.fail", R"({"inst":"s1"})", ui);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(), "磁盘满了");
  EXPECT_EQ(failed.value, "partial");  // both are handed back

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  Record ok, bad;
  ASSERT_TRUE(Record::Decode(lines[0], &ok));
  ASSERT_TRUE(Record::Decode(lines[1], &bad));
  EXPECT_EQ(ok.Op, "demo.start");
  EXPECT_EQ(ok.Src, "ui");
  EXPECT_EQ(ok.Actor, "本机");
  EXPECT_EQ(ok.Inst, "s1");
  EXPECT_EQ(ok.Args, R"({"password":"***","port":25565})");
  EXPECT_TRUE(ok.OK);
  EXPECT_TRUE(lines[0].find("\"ok\":true") != std::string::npos);
  EXPECT_EQ(bad.Op, "demo.fail");
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Err, "磁盘满了");
  EXPECT_EQ(bad.Args, "");  // only inst: no args member at all
  EXPECT_EQ(lines[1].find("\"args\""), std::string::npos);
}

TEST_F(Run, TextCallersGetTheTextOfOperationsThatWriteItAndTheValueOfOthers) {
  Op listed = Demo("demo.list", "列表", Level::R, &seen_);
  // RunText gives the op a second entry point that returns finished text. This one notes its
  // arguments and refuses the fail request with 409.
  listed.RunText = [this](const Context& ctx, const Caller& c,
                          const Args& a) -> Result<SharedText> {
    seen_.Note(ctx, c, a);
    if (a.text() == R"({"fail":true})") return Errorf(409, "不行");
    return std::make_shared<const std::string>(R"(["ok"])");
  };
  reg_.Register(std::move(listed));
  const Caller ui{.Source = "ui", .Actor = "本机", .Local = true};

  // DoText uses RunText when the op has one, after the same normalisation, so the spaced input
  // arrives as compact JSON.
  DoResult text = reg_.DoText({}, "demo.list", R"({ "x" : 1 })", ui);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text.text);
  EXPECT_EQ(*text.text, R"(["ok"])");
  EXPECT_EQ(seen_.args.back(), R"({"x":1})") << "the arguments arrive normalised";
  DoResult refused = reg_.DoText({}, "demo.list", R"({"fail":true})", ui);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(CodeOf(*refused.err), 409);
  EXPECT_FALSE(refused.text);

  // Other callers get the value from Run; operations without text give their value.
  DoResult value = Do("demo.list", "{}", ui);
  EXPECT_FALSE(value.text);
  EXPECT_EQ(value.value, "ok");
  // demo.info has no RunText, so DoText falls back to Run and returns its value with no text.
  DoResult other = reg_.DoText({}, "demo.info", "{}", ui);
  EXPECT_FALSE(other.text);
  EXPECT_EQ(other.value, "ok");
  // Access is checked as for Do.
  EXPECT_FALSE(reg_.DoText({}, "demo.nosuch", "{}", ui).ok());
}

}  // namespace
}  // namespace th::ops
