/*
 * Tests the decoders and encoders for records exchanged with the companion mod: text lists, task
 * references, the welcome greeting, responses, operation errors and a companion's JSON view.
 * Decoding is lenient about elements inside a text list but strict about top-level types, integer
 * ranges and nesting depth. Texts taken from the mod lose control characters and are cut to
 * kMaxModText. Encoding writes fixed members with defaults and optional ones only once set.
 */
#include "companion/records.h"

#include <gtest/gtest.h>

#include "companion/frames.h"
#include "json_text.h"

namespace th::companion {
namespace {

using testing::J;

// A string element stays as it is. An object gives a non-empty message, or failing that error,
// detail or text, and is otherwise dumped as JSON, like numbers, null, booleans and arrays. A
// top-level null decodes to an empty list, while a top-level string, object or number is
// undecodable.
TEST(Texts, LenientElements) {
  struct Case {
    std::string in;
    std::optional<std::vector<std::string>> want;  // none: undecodable
  } cases[] = {
      {R"(["a", {"message":"b"}, {"x":1}, 3])",
       std::vector<std::string>{"a", "b", R"({"x":1})", "3"}},
      {R"([""])", std::vector<std::string>{""}},
      {R"([{"message":"", "error":"e"}, {"detail":"d","text":"t"}, {"text":"t"}, {"message":5}])",
       std::vector<std::string>{"e", "d", "t", R"({"message":5})"}},
      {R"([null, true, [1]])", std::vector<std::string>{"null", "true", "[1]"}},
      {"null", std::vector<std::string>{}},
      {"[]", std::vector<std::string>{}},
      {R"("a")", std::nullopt},
      {"{}", std::nullopt},
      {"7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeTexts(J(c.in));
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// A string where a list belongs fails the whole event, not just that field; null reads as no
// problems.
TEST(Texts, AStringInsteadOfAListMakesTheWholeRecordUndecodable) {
  EXPECT_FALSE(DecodeEvent(R"({"event":"config_applied","config":{"problems":"bad"}})"));
  auto ok = DecodeEvent(R"({"event":"config_applied","config":{"problems":null}})");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->config->problems.empty());
}

// A task reference is a bare integer id or a full task object, and encoding always writes id,
// companion, op, timeout and startedAt. A string, fraction, boolean, array or value beyond int64
// is refused. Spaces around the number inside an event are accepted.
TEST(TaskRef, AnIdOrAFullTaskAlwaysWrittenInFull) {
  auto bare = DecodeTaskRef(J("7"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, 7);
  EXPECT_EQ(bare->op, "");
  EXPECT_EQ(util::Dump(ToJson(static_cast<const Task&>(*bare))),
            R"({"id":7,"companion":0,"op":"","timeout":0,"startedAt":0})");
  auto full =
      DecodeTaskRef(J(R"({"id":9,"companion":2,"op":"goto","args":{"x":1},"command":"c"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->companion, 2);
  EXPECT_EQ(util::Dump(*full->args), R"({"x":1})");
  for (std::string bad : {R"("7")", "7.5", "true", "[7]", "18446744073709551615"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeTaskRef(J(bad)));
  }
  auto event = DecodeEvent(R"({"event":"task_finished","task":  12 ,"result":"done"})");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->task->id, 12);
}

TEST(TaskRef, TextsInTheArgumentsAreCleanedLikeEveryOtherModText) {
  const std::string longName = "a\\u0001b" + std::string(5000, 'x');
  auto event = DecodeEvent(R"({"event":"task_started","companion":1,"task":{"id":3,"op":"give",)"
                           R"("args":{"item":")" +
                           longName + R"(","list":["c\u001bd",2],"k\u0007ey":{"n":"e\nf"}}}})");
  ASSERT_TRUE(event) << event.error().message();
  const OrderedJson& args = *event->task->args;
  const std::string item = args["item"];
  EXPECT_EQ(item, "ab" + std::string(kMaxModText - 2, 'x'));
  EXPECT_EQ(util::Dump(args["list"]), R"(["cd",2])");
  EXPECT_EQ(util::Dump(args["key"]), R"({"n":"ef"})");
  EXPECT_FALSE(
      args.contains(std::string("k\x07"
                                "ey")));
}

// A missing protocol stays 0 and unknown members are ignored. A two-number zone max is padded with
// 0, a null task means none, and an absent gained stays unset.
TEST(Welcome, DecodesTheGreetingAndCleansItsTexts) {
  auto w = DecodeWelcome(R"({"session":"s\u0007x","mod":"0.3.0","playerEngine":"1.0",
      "ops":["goto","say"],"limits":{"maxCount":8},"unknown":{"deep":[1]},
      "config":{"maxCompanions":3,"zones":[{"name":"Base","dim":"minecraft:overworld","min":[0,60,0],"max":[10,70]}]},
      "companions":[{"id":2,"name":"Bob\nby","x":1.5,"task":null,"lastResult":{"task":4,"result":"done","have":3}}]})");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(w->protocol, 0);  // the client counts it as 1
  EXPECT_EQ(w->session, "sx");
  EXPECT_EQ(w->ops, (std::vector<std::string>{"goto", "say"}));
  EXPECT_EQ(w->limits.maxCount, 8);
  ASSERT_TRUE(w->config);
  EXPECT_EQ(w->config->zones[0].max, (std::array<int64_t, 3>{10, 70, 0}));
  ASSERT_EQ(w->companions.size(), 1u);
  EXPECT_EQ(w->companions[0].name, "Bobby");
  EXPECT_FALSE(w->companions[0].task);
  EXPECT_EQ(w->companions[0].lastResult->task->id, 4);
  EXPECT_EQ(w->companions[0].lastResult->have, 3);
  EXPECT_FALSE(w->companions[0].lastResult->gained);
}

// Wrong member types, a fractional or out-of-range protocol, a non-object, empty or truncated
// text, and null are all refused. Nesting 200 arrays deep is refused too, even under an unknown
// member.
TEST(Records, WrongTypesAreDecodingErrors) {
  for (std::string bad :
       {R"({"protocol":"1"})", R"({"protocol":1.0})", R"({"ops":"goto"})", R"({"ops":[1]})",
        R"({"limits":[]})", R"({"companions":[{"id":"x"}]})", R"({"config":"x"})",
        R"({"protocol":9223372036854775808})", "[]", "", "{", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeWelcome(bad));
  }
  std::string deep(200, '[');
  EXPECT_FALSE(DecodeWelcome(R"({"x":)" + deep + std::string(200, ']') + "}"));
}

TEST(Response, KeepsTheWholeObjectAndMatchesOnlyIntegerIds) {
  auto r = DecodeResponse(R"({"id":5,"ok":true,"info":{"id":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(ResponseID(*r), 5);
  EXPECT_EQ(util::Dump(r->body), R"({"id":5,"ok":true,"info":{"id":1}})");
  for (std::string id : {R"("5")", "5.0", "null", "-1"}) {
    auto other = DecodeResponse(R"({"id":)" + id + "}");
    ASSERT_TRUE(other);
    EXPECT_EQ(ResponseID(*other), id == "-1" ? std::optional<int64_t>(-1) : std::nullopt) << id;
  }
  EXPECT_FALSE(DecodeResponse(R"({"id":1,"ok":"yes"})"));
}

// A non-blank message is trimmed and used. Otherwise a known code has its own text and any other
// code is named in a generic refusal. The Error keeps the op and full reply as OpError detail.
TEST(OpError, TextsFromMessageCodeOrFallback) {
  struct Case {
    std::string code, msg, text;
  } cases[] = {
      {"limit", "  ", "伙伴数量到上限了"},
      {"limit", " 满了 ", "满了"},
      {"x", "", "伙伴模组拒绝了这条指令（x）"},
      {"unknown_op", "", "伙伴模组不认识这个指令（可能要更新模组）"},
      {"spawn_failed", "", "伙伴没能加进世界"},
  };
  for (const auto& c : cases) {
    Response reply{.ok = false, .code = c.code, .error = c.msg};
    Error e = OpErrorOf("spawn", reply);
    EXPECT_EQ(e.message(), c.text);
    ASSERT_NE(e.DetailOf<OpError>(), nullptr);
    EXPECT_EQ(e.DetailOf<OpError>()->Op, "spawn");
    EXPECT_EQ(e.DetailOf<OpError>()->Reply.code, c.code);
  }
}

// A bare companion writes every fixed member, with null task and lastResult. owner, selectedSlot
// and inventory appear only once set, and selectedSlot 0 counts as set.
TEST(Views, OptionalMembersAreLeftOut) {
  Companion c{.id = 1, .name = "Bob", .state = "idle"};
  EXPECT_EQ(util::Dump(ToJson(c)),
            R"({"id":1,"uuid":"","name":"Bob","dim":"","x":0.0,"y":0.0,"z":0.0,"health":0.0,)"
            R"("maxHealth":0.0,"state":"idle","task":null,"lastResult":null})");
  c.owner = "Steve";
  c.selectedSlot = 0;
  c.inventory = {{.slot = 1, .item = "minecraft:dirt", .count = 3}};
  c.lastResult = TaskResult{.result = "done", .given = 0, .at = 5};
  OrderedJson j = ToJson(c);
  EXPECT_EQ(j["owner"], "Steve");
  EXPECT_EQ(j["selectedSlot"], 0);
  EXPECT_EQ(j["inventory"][0]["item"], "minecraft:dirt");
  EXPECT_EQ(util::Dump(j["lastResult"]), R"({"result":"done","seconds":0.0,"given":0,"at":5})");
}

}  // namespace
}  // namespace th::companion
