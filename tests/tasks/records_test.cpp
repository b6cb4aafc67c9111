/*
 * Checks the JSON that ToJson builds for task snapshots, summaries, pending items, warnings and
 * network-retry notes, comparing both key order and the exact dumped text. Keys that are always
 * present come in a fixed order. Optional ones such as kind, result, error, warnings, pending and
 * net appear only when set and are left out when empty. A fake clock keeps the retry note's age
 * predictable.
 */
#include "tasks/records.h"

#include <gtest/gtest.h>

#include "tasks/manager.h"
#include "util/clock.h"

namespace th::tasks {
namespace {

// Collects key names in the order the OrderedJson holds them, so the tests can compare order and
// not only content.
std::vector<std::string> Keys(const OrderedJson& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(Records, SnapshotOfAFreshTaskHasOnlyTheAlwaysKeys) {
  auto m = NewManager();
  auto task = m->New("空", {}).task;
  auto j = ToJson(task->Snapshot());
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "title", "steps", "log", "label", "done",
                                               "total", "ended"}));
  // Always-present keys are written even when they hold empty strings, empty arrays, zeros or
  // false; only optional members are dropped.
  EXPECT_EQ(util::Dump(j), R"({"id":"t1","title":"空","steps":[],"log":[],"label":"",)"
                           R"("done":0,"total":0,"ended":false})");
}

TEST(Records, SnapshotWithEverythingSetKeepsTheKeyOrder) {
  // The fake clock starts one hour past the epoch and is never advanced here, so the retry note's
  // ago comes out as 0.
  util::FakeClock clock(util::SysTime{} + std::chrono::hours(1));
  Manager m(clock);
  auto task = m.New("导入整合包", {"下载"}).task;
  task->SetKind("mods");
  task->StartStep(0);
  task->ProgressFn("文件")(3, 9);
  task->NetRetry("https://cdn.example/a.jar", "模组");
  task->AddWarning("missing", "缺少依赖", "", {{.name = "fabric-api"}});
  task->SetPending({{.id = "p1", .path = "mods/a.jar", .reason = "禁止第三方下载"}});
  task->Logf("开始");
  auto j = ToJson(task->Snapshot());
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{"id", "title", "kind", "steps", "log", "label", "done",
                                      "total", "ended", "warnings", "pending", "net"}));
  // Only the host is kept from the URL, without scheme or path, and the count is 1 after a single
  // retry.
  EXPECT_EQ(util::Dump(j["net"]), R"({"count":1,"host":"cdn.example","what":"模组","ago":0})");
  EXPECT_EQ(util::Dump(j["steps"]), R"([{"name":"下载","status":"running"}])");

  // Failing after a retry must drop net. result stays absent because only Finish sets it.
  task->Fail(Error("出错了"));
  j = ToJson(task->Snapshot());
  EXPECT_EQ(j["error"], "出错了");
  EXPECT_FALSE(j.contains("net"));  // an ended task never shows the retry note
  EXPECT_FALSE(j.contains("result"));
}

TEST(Records, SummaryKeys) {
  auto m = NewManager();
  auto task = m->New("任务", {"a"}).task;
  // A summary carries counts of warnings and pending items instead of the lists, and both counts
  // are written even at zero.
  EXPECT_EQ(util::Dump(ToJson(task->Summary())),
            R"({"id":"t1","title":"任务","label":"","done":0,"total":0,"ended":false,)"
            R"("warningCount":0,"pendingCount":0})");
  task->SetKind("java");
  task->AddWarning("k", "t", "n", {});
  task->Finish("完成");
  auto j = ToJson(task->Summary());
  // The optional keys slot in at fixed places: kind right after title, and result right after
  // ended.
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"id", "title", "kind", "label", "done", "total",
                                               "ended", "result", "warningCount", "pendingCount"}));
  EXPECT_EQ(j["warningCount"], 1);
}

TEST(Records, OptionalMembersAreLeftOutWhenEmpty) {
  struct Case {
    const char* name;
    OrderedJson json;
    const char* want;
  };
  for (const Case& c : {
           // options is written even when empty, as an empty array, unlike the other optional
           // members of a pending item.
           Case{"bare pending item", ToJson(PendingItem{.id = "1", .path = "p", .reason = "r"}),
                R"({"id":"1","path":"p","reason":"r","options":[]})"},
           Case{"full pending item",
                ToJson(PendingItem{.id = "1",
                .path = "p",
                .reason = "r",
                .note = "n",
                .host = "h",
                .size = 42,
                .urls = {"u"},
                .sha1 = "s",
                .options = {"skip"}}),
                R"({"id":"1","path":"p","reason":"r","note":"n","host":"h","size":42,)"
                R"("urls":["u"],"sha1":"s","options":["skip"]})"},
           Case{"bare warning", ToJson(Warning{.kind = "k", .title = "t"}),
                R"({"kind":"k","title":"t"})"},
           Case{"full warning",
                ToJson(Warning{.kind = "k",
                .title = "t",
                .note = "n",
                .items = {{.name = "a"}, {.name = "b", .url = "https://x/"}}}),
                R"({"kind":"k","title":"t","note":"n","items":[{"name":"a"},)"
                R"({"name":"b","url":"https://x/"}]})"},
           Case{"retry without host", ToJson(NetRetry{.count = 2, .what = "w", .ago = 5}),
                R"({"count":2,"what":"w","ago":5})"},
       }) {
    // Each case name labels its failures. The last case shows that a retry note with an empty host
    // leaves the host key out, while count, what and ago stay.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::Dump(c.json), c.want);
  }
}

}  // namespace
}  // namespace th::tasks
