// Companion actions, the mod's events and the notices of finished tasks, against the
// fake mod.
#include <gtest/gtest.h>

#include <set>

#include "companion/texts.h"
#include "json_text.h"
#include "service_fixture.h"

namespace th::companion {
namespace {

using namespace testing;

// The default greeting list has two companions, so any action that names no companion is
// ambiguous. Only id 1 has an owner. The Resolve cases show that "bob" in any letter case resolves
// to id 2.
const char kTwo[] = R"([{"id":1,"name":"小方","owner":"Steve","state":"idle"},
                        {"id":2,"name":"Bob","state":"idle"}])";

// The fake mod, the service, and the Run, Live and Eventually helpers, along with mu_ and
// finished_, come from ServiceTest. Every helper here reads or acts on the room "neo".
class TasksTest : public ServiceTest {
 protected:
  // The mod greets with these companions; the server runs and the link is live.
  void Start(std::string_view companions = kTwo) {
    // The script is edited before Run, so the very first greeting already carries this list.
    fake_->EditScript([&](testsupport::FakeScript& s) { s.welcome["companions"] = J(companions); });
    Run();
    // An ASSERT inside a void helper leaves only the helper. On failure the calling test carries
    // on and its later checks fail as well.
    ASSERT_TRUE(Live());
  }
  Result<ActResult> Act(const std::string& action, std::string_view args,
                        Origin origin = {.Player = "Steve"}) {
    // The default origin is player Steve with no addressed companion. Tests pass an origin with a
    // Companion to exercise the addressed-name path.
    return svc_->Act({}, "neo", action, J(args), origin);
  }
  // The members of the last REQUEST but its id.
  OrderedJson LastRequest() {
    // Returns JSON null when no request was sent at all.
    auto got = fake_->Received(kRequest);
    if (got.empty()) return nullptr;
    OrderedJson j = J(got.back().payload);
    // Each request's id changes from call to call, so it is dropped before the payload is compared
    // with a fixed expectation.
    j.erase("id");
    return j;
  }
  size_t Connected() {
    size_t n = 0;
    // Each live link adds one "connected" row: one for Start and one more per reconnect after a
    // Drop.
    for (const EventView& e : svc_->Events("neo")) n += e.event == "connected";
    return n;
  }
  std::vector<Finished> Notices() {
    // finished_ is filled from the service's side under mu_. A copy is returned, so callers can
    // index it after the lock is released.
    std::lock_guard lock(mu_);
    return finished_;
  }
  bool ModEvent(std::string_view json) { return fake_->SendEvent(J(json)); }
  // Waits until the room's event list holds `n` entries; the newest.
  EventView NthEvent(size_t n) {
    // This is an EXPECT rather than an ASSERT. On timeout it records a failure and falls through
    // to the empty EventView instead of indexing past the end. n counts from 1.
    EXPECT_TRUE(Eventually([&] { return svc_->Events("neo").size() >= n; }));
    auto ev = svc_->Events("neo");
    return ev.size() >= n ? ev[n - 1] : EventView{};
  }
};

// A want of 0 means an error is expected. Examples: " bob " is trimmed and case-folded to 2. A
// value of "BOB" beats the addressed "小方". A blank or null value falls back to the addressed name.
// With no value and two companions, an unknown addressed name gives the ambiguity error, not the
// unknown-name error. A single companion wins whatever is addressed.
TEST(Actions, Resolve) {
  const std::vector<Companion> two = {{.id = 1, .name = "小方"}, {.id = 2, .name = "Bob"}};
  const std::vector<Companion> one = {{.id = 7, .name = "Amy"}};
  struct Case {
    const std::vector<Companion>* comps;
    std::optional<std::string> value;  // JSON; none: no value
    std::string addressed;
    int64_t want;  // 0: the error
    std::string error;
  } cases[] = {
      {&two, R"(" bob ")", "", 2, ""},
      {&two, R"("BOB")", "小方", 2, ""},
      {&two, R"("Carl")", "", 0, "没有叫「Carl」的伙伴，现有：小方、Bob"},
      {&two, std::nullopt, "", 0, "现在有 2 个伙伴（小方、Bob），要说清楚是哪一个"},
      {&two, R"("  ")", " BOB ", 2, ""},
      {&two, "null", "bob", 2, ""},
      {&two, std::nullopt, "Carl", 0, "现在有 2 个伙伴（小方、Bob），要说清楚是哪一个"},
      {&one, std::nullopt, "", 7, ""},
      {&one, std::nullopt, "Carl", 7, ""},
      {&two, "2.9", "", 2, ""},
      {&two, "-1.5", "", 0, "没有编号是 -1 的伙伴"},
      {&two, "1", "Bob", 1, ""},
      {&two, "18446744073709551615", "", 0, "没有编号是 9223372036854775807 的伙伴"},
      {&two, "true", "", 0, "companion 要写伙伴的名字或编号"},
      {&two, "[1]", "", 0, "companion 要写伙伴的名字或编号"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(none)") + " / " + c.addressed);
    // Passing nullptr, not a JSON null, marks an absent value. The "null" case still resolves
    // through the addressed "bob".
    OrderedJson v = c.value ? J(*c.value) : OrderedJson();
    auto got = resolve(*c.comps, c.value ? &v : nullptr, c.addressed);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // Numbers are cut toward zero (2.9 gives 2, -1.5 gives -1). 2^64-1 shows up as the int64
      // maximum in its error. Booleans and arrays give the type error.
      EXPECT_EQ(got->id, c.want);
    }
  }
  // With no companions at all, resolving fails with its own message.
  auto none = resolve({}, nullptr, "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "现在一个伙伴都没有：先在 Tarnhold 的「伙伴」标签里刷出一个");
}

TEST(Actions, GiveItem) {
  // The "minecraft:" prefix is stripped after trimming, but only when a name remains. " minecraft:
  // " and other namespaces come back exactly as given, spaces included.
  EXPECT_EQ(giveItem("  minecraft:bread "), "bread");
  EXPECT_EQ(giveItem("minecraft:"), "minecraft:");
  EXPECT_EQ(giveItem(" minecraft: "), " minecraft: ");
  EXPECT_EQ(giveItem(" mymod:gem "), " mymod:gem ");
  // Unknown actions have no key list. For stop, the allowed keys are only companion and all.
  EXPECT_EQ(ActionKeys("dance"), nullptr);
  EXPECT_EQ(*ActionKeys("stop"), (std::vector<std::string>{"companion", "all"}));
}

// Each case pairs the arguments of one action with the exact payload the fake receives. The "op"
// argument is replaced by the action. The null timeout and the unknown x are dropped. For stop,
// only a JSON true for all skips resolving: "whoever" would otherwise fail. false or the string
// "true" make stop resolve Bob and drop all.
TEST_F(TasksTest, WhatReachesTheMod) {
  Start();
  struct Case {
    std::string action, args, sent;
  } cases[] = {
      // Unknown keys and nulls never leave; the companion becomes its id.
      {"follow", R"({"companion":"小方","player":"Alex","timeout":null,"x":1,"op":"give"})",
       R"({"companion":1,"player":"Alex","op":"follow"})"},
      {"give", R"({"companion":"bob","item":"  minecraft:bread ","count":2})",
       R"({"companion":2,"item":"bread","count":2,"op":"give"})"},
      {"give", R"({"companion":2.9,"item":"minecraft:"})",
       R"({"companion":2,"item":"minecraft:","op":"give"})"},
      // Stop of all: no companion chosen, and a given one is not passed on.
      {"stop", R"({"all":true,"companion":"whoever"})", R"({"all":true,"op":"stop"})"},
      {"stop", R"({"all":true})", R"({"all":true,"op":"stop"})"},
      {"stop", R"({"all":false,"companion":"Bob"})", R"({"companion":2,"op":"stop"})"},
      {"stop", R"({"all":"true","companion":"Bob"})", R"({"companion":2,"op":"stop"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.args);
    auto got = Act(c.action, c.args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->ok);
    EXPECT_EQ(LastRequest(), J(c.sent));
    OrderedJson sent = J(c.sent);
    sent.erase("op");
    // The reply's sent field is the payload without op. It carries a companion exactly when the
    // payload has a numeric one, which is absent for stop of all.
    EXPECT_EQ(got->sent, sent);
    EXPECT_EQ(got->companion.has_value(), sent["companion"].is_number());
  }
  // The addressed companion, in any letter case, chooses among two.
  auto got =
      Act("collect", R"({"item":"minecraft:oak_log"})", {.Player = "Steve", .Companion = "BOB"});
  // No companion argument is given, so the origin's addressed "BOB" chooses Bob.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->companion->name, "Bob");
  ASSERT_TRUE(got->task);
  EXPECT_EQ(got->task->op, "collect");
  OrderedJson j = ToJson(*got);
  EXPECT_EQ(j["sent"], J(R"({"companion":2,"item":"minecraft:oak_log"})"));
  // On success the JSON form has no code member, and its sent field has no op.
  EXPECT_FALSE(j.contains("code"));
}

TEST_F(TasksTest, Refusals) {
  // No link yet.
  auto down = Act("follow", "{}");
  // This runs before Start, so no link exists yet.
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）");

  // The script is edited before Start so the greeting offers only four ops. The fake refuses give
  // with the known code "limit" and stop with an unknown code.
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.welcome["ops"] = J(R"(["status","follow","stop","give"])");
    s.op_errors["give"] = "limit";
    s.op_errors["stop"] = "whatever";
  });
  Start();
  // This count is taken after Start, so the check further down proves that none of the refused
  // cases sent anything.
  const size_t before = fake_->Received(kRequest).size();
  struct Case {
    std::string action, args, error;
  } cases[] = {
      {"dance", "{}", "伙伴没有「dance」这个动作"},
      {"spawn", "{}", "伙伴没有「spawn」这个动作"},
      {"collect", R"({"item":"minecraft:dirt"})",
       "这个伙伴模组不支持「collect」（可能要更新模组）"},
      {"follow", "{}", "现在有 2 个伙伴（小方、Bob），要说清楚是哪一个"},
      {"follow", R"({"companion":"Carl"})", "没有叫「Carl」的伙伴，现有：小方、Bob"},
      {"follow", R"({"companion":9})", "没有编号是 9 的伙伴"},
      {"follow", R"({"companion":{}})", "companion 要写伙伴的名字或编号"},
  };
  // Unknown actions (dance, spawn) and a known action the mod did not offer (collect) get
  // different messages. Companion errors match the Resolve table. Each of these fails locally with
  // code 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.args);
    auto got = Act(c.action, c.args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(got.error().code(), 0);
  }
  EXPECT_EQ(fake_->Received(kRequest).size(), before);  // none reached the mod

  // The mod's refusals are results: its code's text, or the generic one.
  auto limit = Act("give", R"({"companion":1,"item":"dirt"})");
  // The mod's refusal comes back as an ok Result whose ok is false. The known code maps to its own
  // text, an unknown code is placed inside the generic text, and no task is made.
  ASSERT_TRUE(limit.ok());
  EXPECT_FALSE(limit->ok);
  EXPECT_EQ(limit->code, "limit");
  EXPECT_EQ(limit->error, "伙伴数量到上限了");
  EXPECT_FALSE(limit->task);
  auto other = Act("stop", R"({"all":true})");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->error, "伙伴模组拒绝了这条指令（whatever）");
}

// n starts at 1 for Start's "connected" row, and each event must add exactly one row. Later rows
// depend on earlier ones: "removed" finds Cat and Dan by the names from the earlier spawned and
// adopted events. The died event for unknown companion 9 uses the event's own name. The place
// drops "minecraft:" from the dimension, and config rows carry companion 0 with no name.
TEST_F(TasksTest, OneEventRowPerKind) {
  Start();
  struct Case {
    std::string event, kind, level, text;
    int64_t companion;
    std::string name;
  } cases[] = {
      {R"({"event":"spawned","companion":3,"info":{"id":3,"name":"Cat","owner":"Alex","state":"starting"}})",
       "spawned", "info", "刷出了伙伴「Cat」（主人 Alex）", 3, "Cat"},
      {R"({"event":"adopted","companion":4,"info":{"id":4,"name":"Dan"}})", "adopted", "info",
       "接管了存档里的伙伴「Dan」", 4, "Dan"},
      {R"({"event":"died","companion":1,"cause":"掉进岩浆","pos":{"dim":"minecraft:the_nether","x":1,"y":2.5,"z":3}})",
       "died", "warn", "「小方」死了：掉进岩浆，背包里的东西掉在了原地（the_nether 1, 2.5, 3）", 1,
       "小方"},
      {R"({"event":"died","companion":9,"name":"Ghost"})", "died", "warn",
       "「Ghost」死了，背包里的东西掉在了原地", 9, "Ghost"},
      {R"({"event":"stuck","companion":2,"reason":"no_progress","detail":"在水里"})", "stuck",
       "warn", "「Bob」卡住了：30 秒几乎没动（在水里）", 2, "Bob"},
      {R"({"event":"stuck","companion":2,"reason":"nodig"})", "stuck", "warn",
       "「Bob」卡住了：要拆或放禁挖区域里的方块，绕不过去", 2, "Bob"},
      {R"({"event":"task_started","companion":2,"task":{"id":5,"op":"goto","args":{"x":1,"z":2}}})",
       "task_started", "info", "「Bob」开始去 (1, 2)", 2, "Bob"},
      {R"({"event":"task_finished","companion":1,"task":{"id":6,"op":"follow"},"result":"boom"})",
       "task_finished", "warn", "「小方」跟着主人 失败了。", 1, "小方"},
      {R"({"event":"task_finished","companion":1,"task":6,"result":"done"})", "task_finished",
       "info", "「小方」 做完了。", 1, "小方"},
      {R"({"event":"config_applied","config":{"maxCompanions":2,"problems":["a","b"]}})",
       "config_applied", "warn", "伙伴模组读到了新的配置，有没生效的条目：a；b", 0, ""},
      {R"({"event":"config_applied","config":{"maxCompanions":3}})", "config_applied", "info",
       "伙伴模组读到了新的配置", 0, ""},
      {R"({"event":"removed","companion":4,"reason":"despawn"})", "removed", "info",
       "伙伴「Dan」没了（Tarnhold 移除的）", 4, "Dan"},
      {R"({"event":"removed","companion":3,"reason":"eaten"})", "removed", "info",
       "伙伴「Cat」没了（eaten）", 3, "Cat"},
  };
  size_t n = 1;  // "connected"
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    ASSERT_TRUE(ModEvent(c.event));
    EventView v = NthEvent(++n);
    EXPECT_EQ(v.event, c.kind);
    EXPECT_EQ(v.level, c.level);
    EXPECT_EQ(v.text, c.text);
    EXPECT_EQ(v.companion, c.companion);
    EXPECT_EQ(v.name, c.name);
  }
  // The events changed the companions: Cat and Dan came and went, Bob is busy with task 5.
  auto live = svc_->Live("neo");
  // Cat and Dan are removed, which leaves 小方 at index 0 and Bob at index 1. task_started made Bob
  // busy with task 5. The bare-id finish of task 6 left 小方 a lastResult of done.
  ASSERT_TRUE(live);
  ASSERT_EQ(live->companions.size(), 2u);
  EXPECT_EQ(live->companions[1].state, "busy");
  ASSERT_TRUE(live->companions[1].task);
  EXPECT_EQ(live->companions[1].task->id, 5);
  ASSERT_TRUE(live->companions[0].lastResult);
  EXPECT_EQ(live->companions[0].lastResult->result, "done");

  // Events without their member, and kinds outside the table, change nothing.
  for (const char* e :
       {R"({"event":"spawned","companion":5})", R"({"event":"task_started","companion":2})",
        R"({"event":"config_applied"})", R"({"event":"danced","companion":1})"}) {
    // These events lack a needed member or are of an unknown kind. None adds a row: the goto
    // finish lands at exactly n + 1.
    ASSERT_TRUE(ModEvent(e));
  }
  ASSERT_TRUE(ModEvent(
      R"({"event":"task_finished","companion":2,"task":{"id":5,"op":"goto"},"result":"done"})"));
  EventView last = NthEvent(n + 1);
  // The text is built from the finish event's own task, which has no args, so the coordinates are
  // blank rather than the (1, 2) from the start.
  EXPECT_EQ(last.text, "「Bob」去 (, ) 做完了。");
  EXPECT_EQ(svc_->Events("neo").size(), n + 1);
  live = svc_->Live("neo");
  EXPECT_EQ(live->companions[1].state, "idle");
  EXPECT_FALSE(live->companions[1].task);
}

TEST_F(TasksTest, TheListKeepsNoMoreCompanionsThanTheModsLimit) {
  Start();  // the greeting's limit: 16
  // The event is built with util::Dump so that each id and name can be set.
  auto spawn = [&](int64_t id, std::string_view name) {
    return ModEvent(util::Dump(OrderedJson{
        {"event", "spawned"}, {"companion", id}, {"info", {{"id", id}, {"name", name}}}}));
  };
  // Told in order: once the last one shows, every one before it was handled.
  auto listAfter = [&](std::string_view last) {
    // Newly told companions go to the front of the list. Once the last spawn is first, the size
    // can be read.
    EXPECT_TRUE(Eventually([&] {
      auto live = svc_->Live("neo");
      return live && !live->companions.empty() && live->companions[0].name == last;
    }));
    return svc_->Live("neo")->companions.size();
  };
  // 200 spawns, far past the greeting's limit of 16.
  for (int64_t id = 100; id < 300; ++id) ASSERT_TRUE(spawn(id, "C" + std::to_string(id)));
  // A companion already listed is still told of when the list is full.
  ASSERT_TRUE(spawn(1, "First"));
  // The list stays at 16, and the re-told companion 1 moved to the front even though it was
  // already listed.
  EXPECT_EQ(listAfter("First"), 16u);

  // A mod that claims a larger limit gets no more than 64, from its greeting as from events.
  OrderedJson many = OrderedJson::array();
  for (int64_t id = 1; id <= 100; ++id)
    many.push_back({{"id", id}, {"name", "G" + std::to_string(id)}});
  fake_->EditScript([&](testsupport::FakeScript& s) {
    s.welcome["companions"] = many;
    // maxCount of 1000000 is the larger limit being claimed. The greeting lists 100 companions.
    s.welcome["limits"]["maxCount"] = 1000000;
  });
  // Drop forces a reconnect. The test waits for the second greeting to take effect before checking
  // the cap.
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return fake_->Welcomed() == 2; }));
  ASSERT_TRUE(Live());
  // The greeting's 100 are cut to 64, with G1 first.
  EXPECT_EQ(listAfter("G1"), 64u);
  for (int64_t id = 300; id < 400; ++id) ASSERT_TRUE(spawn(id, "C" + std::to_string(id)));
  ASSERT_TRUE(spawn(1, "First"));
  EXPECT_EQ(listAfter("First"), 64u);
}

// finish_first has the fake send the task's end before its reply. The origin's player Steve puts
// Steve's name into the follow title.
TEST_F(TasksTest, AFinishBeforeItsReplyIsToldOnce) {
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.task_after = 50ms;
    s.finish_first = true;
  });
  Start();
  auto got = Act("follow", R"({"companion":"小方","player":"Steve"})",
                 {.Player = "Steve", .Companion = "小方"});
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->task);
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  // The extra 100 ms gives a duplicate notice time to arrive before the count is checked again.
  std::this_thread::sleep_for(100ms);
  auto n = Notices();
  ASSERT_EQ(n.size(), 1u);
  // Comparing the dumped strings also checks the order of the members.
  EXPECT_EQ(util::Dump(ToJson(n[0])),
            util::Dump(OrderedJson{{"inst", "neo"},
                                   {"origin", {{"player", "Steve"}, {"companion", "小方"}}},
                                   {"companion", "小方"},
                                   {"task", got->task->id},
                                   {"op", "follow"},
                                   {"result", "done"},
                                   {"text", "跟着 Steve 做完了。"}}));

  // The usual order: the reply first, the end later.
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.finish_first = false;
    s.task_result = "timeout";
    s.task_after = 1100ms;
  });
  // The 1100 ms delay is reported as 1 second, and the notice names Bob from companion 2.
  got = Act("collect", R"({"companion":2,"item":"minecraft:dirt","count":3})");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 2; }));
  EXPECT_EQ(Notices()[1].text, "采集 dirt ×3 超时了：用时 1 秒。");
  EXPECT_EQ(Notices()[1].result, "timeout");
  EXPECT_EQ(Notices()[1].companion, "Bob");
}

// There are four follows. cancelled and superseded are not told. The "failed" follow has an empty
// player, so it is not told either. The "nonsense" result is normalised to failed and becomes the
// one notice.
TEST_F(TasksTest, CancelledSupersededAndNamelessFinishesAreNotTold) {
  fake_->EditScript([](testsupport::FakeScript& s) {
    s.task_after = 10ms;
    s.task_result = "cancelled";
  });
  Start();
  ASSERT_TRUE(Act("follow", R"({"companion":1})").ok());
  fake_->EditScript([](testsupport::FakeScript& s) { s.task_result = "superseded"; });
  ASSERT_TRUE(Act("follow", R"({"companion":1})").ok());
  fake_->EditScript([](testsupport::FakeScript& s) { s.task_result = "failed"; });
  ASSERT_TRUE(Act("follow", R"({"companion":1})", {.Player = ""}).ok());
  fake_->EditScript([](testsupport::FakeScript& s) { s.task_result = "nonsense"; });
  ASSERT_TRUE(Act("follow", R"({"companion":1})").ok());
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  EXPECT_EQ(Notices()[0].result, "failed");
  // Every end made its event record all the same (the fake's ends may cross).
  ASSERT_TRUE(Eventually([&] { return svc_->Events("neo").size() == 5; }));
  std::multiset<std::string> texts;
  for (const EventView& e : svc_->Events("neo")) {
    if (e.event == "task_finished") texts.insert(e.level + " " + e.text);
  }
  EXPECT_EQ(texts, (std::multiset<std::string>{
                       "info 「小方」跟着主人 停下了。", "info 「小方」跟着主人 被新任务换掉了。",
                       "warn 「小方」跟着主人 失败了。", "warn 「小方」跟着主人 失败了。"}));
}

TEST_F(TasksTest, TheOldestParkedFinishGoesBeyondFifty) {
  Start();
  // The fake numbers tasks from 100: park the ends of 100 to 150 before any action.
  for (int id = 100; id <= 150; ++id) {
    // The ends of tasks 100 to 150 are 51 parked finishes. With a limit of fifty, the oldest (100)
    // is pushed out.
    ASSERT_TRUE(ModEvent(fmt::format(
        R"({{"event":"task_finished","companion":1,"task":{{"id":{},"op":"follow"}},"result":"done"}})",
        id)));
  }
  // 52 rows: the connected row plus the 51 finishes.
  ASSERT_TRUE(Eventually([&] { return svc_->Events("neo").size() == 52; }));
  // Task 100's end was pushed out: recorded as pending, no notice.
  ASSERT_TRUE(Act("follow", R"({"companion":1})").ok());
  // The first action gets id 100, whose end was already dropped. The sleep gives a stray notice
  // time to show before emptiness is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Notices().empty());
  // Task 101's end was still parked: told at once.
  auto got = Act("follow", R"({"companion":1})");
  // The second action gets id 101, and its parked end is matched at once.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->task->id, 101);
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  EXPECT_EQ(Notices()[0].taskID, 101);
}

TEST_F(TasksTest, ANewSessionForgetsOriginsAndTheSameOneSettlesThem) {
  Start();
  auto first = Act("follow", R"({"companion":1})");
  ASSERT_TRUE(first.ok());
  const int64_t lost = first->task->id;

  // The same session after a loss: the greeting shows the result of the task.
  const std::string ended = fmt::format(
      R"([{{"id":1,"name":"小方","state":"idle","lastResult":{{"task":{{"id":{},"op":"follow"}},"result":"done","seconds":2}}}}])",
      lost);
  fake_->EditScript([&](testsupport::FakeScript& s) { s.welcome["companions"] = J(ended); });
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 1; }));
  EXPECT_EQ(Notices()[0].text, "跟着主人 做完了：用时 2 秒。");
  ASSERT_TRUE(Eventually([&] {
    auto ev = svc_->Events("neo");
    return !ev.empty() &&
           ev.back().text == "「小方」跟着主人 做完了：用时 2 秒。（断开期间结束的）";
  }));

  // A status frame settles without a suffix.
  auto second = Act("follow", R"({"companion":1})");
  ASSERT_TRUE(second.ok());
  // The status frame gives the task as a bare id, so the title is empty and the text starts with a
  // space. incomplete is a problem result, so the row's level is warn.
  ASSERT_TRUE(fake_->SendStatus(J(fmt::format(
      R"({{"companions":[{{"id":1,"name":"小方","lastResult":{{"task":{},"result":"incomplete"}}}}]}})",
      second->task->id))));
  ASSERT_TRUE(Eventually([&] { return Notices().size() == 2; }));
  EXPECT_EQ(Notices()[1].text, " 没做够。");
  EXPECT_EQ(svc_->Events("neo").back().level, "warn");

  // Another session: the origin of a task started before it is gone.
  auto third = Act("follow", R"({"companion":1})");
  ASSERT_TRUE(third.ok());
  // Changing the session makes the third connect forget the origins of earlier tasks. Its finish
  // is still recorded as an event, but the notice count stays at 2.
  fake_->EditScript([](testsupport::FakeScript& s) { s.session = "s2"; });
  fake_->Drop();
  ASSERT_TRUE(Eventually([&] { return Connected() == 3; }));
  ASSERT_TRUE(ModEvent(fmt::format(
      R"({{"event":"task_finished","companion":1,"task":{},"result":"done"}})", third->task->id)));
  ASSERT_TRUE(Eventually([&] { return svc_->Events("neo").back().event == "task_finished"; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Notices().size(), 2u);
}

}  // namespace
}  // namespace th::companion
