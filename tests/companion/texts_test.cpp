/*
 * Checks the helpers that turn companion JSON into readable text: reading and printing numbers,
 * titles for actions and stored tasks, places, sentences for finished tasks, and the normalising
 * of result words. Task titles are built from the op and its args, and result sentences start from
 * that title. The cases pin down that members of the wrong JSON type are left out of the text
 * rather than causing a failure.
 */
#include "companion/texts.h"

#include <gtest/gtest.h>

#include "json_text.h"

namespace th::companion {
namespace {

using testing::J;

TEST(TaskTexts, Numbers) {
  // Only JSON numbers are read. A quoted "3", true and null all give none, and 2^64-1 is read as a
  // double.
  EXPECT_EQ(num(J("3")), 3.0);
  EXPECT_EQ(num(J("-2.5")), -2.5);
  EXPECT_EQ(num(J("18446744073709551615")), 18446744073709551615.0);
  EXPECT_FALSE(num(J(R"("3")")));
  EXPECT_FALSE(num(J("true")));
  EXPECT_FALSE(num(J("null")));

  // Whole numbers print bare (16, -3). Others get one decimal: 64.56 gives "64.6" and 0.04 gives
  // "0.0". 1e300 is expected in the one-decimal form.
  EXPECT_EQ(fmtNum(16), "16");
  EXPECT_EQ(fmtNum(-3), "-3");
  EXPECT_EQ(fmtNum(64.56), "64.6");
  EXPECT_EQ(fmtNum(0.04), "0.0");
  EXPECT_EQ(fmtNum(1e300), fmt::format("{:.1f}", 1e300));
}

TEST(TaskTexts, ActionTitles) {
  struct Case {
    std::string action, args, want;
  } cases[] = {
      {"say", R"({"text":"hi"})", "说话"},
      {"stop", "{}", "停下"},
      {"status", "{}", "看状态"},
      {"give", "{}", "交出 "},
      {"give", R"({"item":"minecraft:bread","count":3,"player":"Steve"})",
       "交出 bread ×3 给 Steve"},
      {"give", R"({"item":"mymod:gem","count":"3","player":""})", "交出 mymod:gem"},
      {"goto", R"({"x":10,"z":-3})", "去 (10, -3)"},
      {"goto", R"({"x":10,"y":64.56,"z":-3})", "去 (10, 64.6, -3)"},
      {"goto", R"({"x":"10","y":null,"z":-3})", "去 (, -3)"},
      {"attack", R"({"mob":"minecraft:zombie","count":5,"duration":60})",
       "打 zombie ×5（守 60 秒）"},
      {"attack", R"({"mob":7,"duration":"60"})", "打 "},
      {"follow", "{}", "跟着主人"},
      {"follow", R"({"player":"Alex"})", "跟着 Alex"},
      {"follow", R"({"player":5})", "跟着主人"},
      {"collect", R"({"item":"minecraft:oak_log","count":16})", "采集 oak_log ×16"},
      {"collect", R"({"item":"minecraft:oak_log","count":2.5})", "采集 oak_log ×2.5"},
      {"dance", R"({"x":1})", "dance"},
      {"", "{}", ""},
      {"follow", "[1]", "跟着主人"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.args);
    // The item loses "minecraft:". A count shows only when it is a number, and a player only when
    // it is a non-empty string. goto leaves an empty slot for a non-numeric x. An unknown action
    // returns its own name, and non-object args act as empty.
    EXPECT_EQ(ActionTitle(c.action, J(c.args)), c.want);
  }
}

TEST(TaskTexts, TaskTitlesReadTheStoredArguments) {
  // With no task, a generic title is used. TaskArgs gives an empty object when args are missing or
  // are not an object.
  EXPECT_EQ(TaskTitle(nullptr), "任务");
  Task t{.op = "collect"};
  EXPECT_EQ(TaskArgs(&t), OrderedJson::object());
  EXPECT_EQ(TaskTitle(&t), "采集 ");
  t.args = J(R"({"item":"minecraft:cobblestone","count":"3"})");
  EXPECT_EQ(TaskTitle(&t), "采集 cobblestone");
  t.args = J(R"({"item":"minecraft:cobblestone","count":3})");
  EXPECT_EQ(TaskTitle(&t), "采集 cobblestone ×3");
  t.args = J(R"("not an object")");
  EXPECT_EQ(TaskArgs(&t), OrderedJson::object());
}

TEST(TaskTexts, Places) {
  EXPECT_EQ(posText("minecraft:overworld", 10, 64.5, -3), "overworld 10, 64.5, -3");
  EXPECT_EQ(posText("mymod:mines", 0.04, 1, 2), "mymod:mines 0.0, 1, 2");
  // Only "minecraft:" is stripped. Coordinates go through fmtNum, and an empty dimension leaves a
  // leading space.
  EXPECT_EQ(posText("", 1, 2, 3), " 1, 2, 3");
}

TEST(TaskTexts, ResultSentences) {
  struct Case {
    std::string event, want;
  } cases[] = {
      {R"({"event":"task_finished","task":{"id":1,"op":"collect",
           "args":{"item":"minecraft:oak_log","count":16}},
           "result":"done","gained":16,"want":16,"have":20,"seconds":42.4})",
       "采集 oak_log ×16 做完了：这次拿到 16 个（要 16 个），背包里共 20 个，用时 42 秒。"},
      {R"({"event":"task_finished","task":{"id":1,"op":"follow"},"result":"cancelled",
           "seconds":0.4})",
       "跟着主人 停下了。"},
      {R"({"event":"task_finished","result":"failed"})", "任务 失败了。"},
      {R"({"event":"task_finished","task":7,"result":"done","seconds":2.5})",
       " 做完了：用时 3 秒。"},
      {R"({"event":"task_finished","task":{"id":2,"op":"give","args":{"item":"minecraft:bread",
           "count":5,"player":"Steve"}},"result":"incomplete","given":3,"want":5,"have":0,
           "detail":"  背包不够  "})",
       "交出 bread ×5 给 Steve 没做够：交出了 3 个（要 5 个），背包里还有 0 个，背包不够。"},
      {R"({"event":"task_finished","task":{"id":2,"op":"give"},"result":"done","have":4})",
       "交出  做完了：背包里还有 4 个。"},
      {R"({"event":"task_finished","task":{"id":3,"op":"attack","args":{"mob":"minecraft:zombie",
           "count":4}},"result":"timeout","killed":2,"want":4,"seconds":600})",
       "打 zombie ×4 超时了：打到 2 只（要 4 只），用时 600 秒。"},
      {R"({"event":"task_finished","task":{"id":3,"op":"attack"},"result":"done","gained":3,
           "have":5})",
       "打  做完了。"},
      {R"({"event":"task_finished","task":{"id":4,"op":"goto","args":{"x":1,"z":2}},
           "result":"exploded","seconds":-5})",
       "去 (1, 2) 失败了。"},
      {R"({"event":"task_finished","task":{"id":5,"op":"follow","args":{"player":"Alex"}},
           "result":"superseded","detail":"   "})",
       "跟着 Alex 被新任务换掉了。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto e = DecodeEvent(c.event);
    ASSERT_TRUE(e.ok()) << e.error().message();
    // Seconds are rounded (42.4 gives 42, 2.5 gives 3) and omitted when negative. A bare task id
    // gives an empty title, and a missing task gives the generic one. The unknown "exploded" reads
    // as a failure. detail is trimmed, and dropped when blank. cancelled shows none of its
    // numbers, and neither does a done attack.
    EXPECT_EQ(ResultText(*e), c.want);
  }
}

TEST(TaskTexts, ResultWords) {
  for (const char* w : {"done", "failed", "timeout", "cancelled", "incomplete", "superseded"}) {
    // The six known words pass through unchanged. Matching is case-sensitive, so "Done" becomes
    // failed, as does the empty word.
    EXPECT_EQ(NormalResult(w), w);
  }
  EXPECT_EQ(NormalResult("Done"), "failed");
  EXPECT_EQ(NormalResult(""), "failed");
  // Only done, cancelled and superseded are not problems. Any other word, known or not, is one.
  EXPECT_FALSE(ProblemResult("done"));
  EXPECT_FALSE(ProblemResult("cancelled"));
  EXPECT_FALSE(ProblemResult("superseded"));
  EXPECT_TRUE(ProblemResult("failed"));
  EXPECT_TRUE(ProblemResult("timeout"));
  EXPECT_TRUE(ProblemResult("incomplete"));
  EXPECT_TRUE(ProblemResult("whatever"));
}

}  // namespace
}  // namespace th::companion
