// Installing a cart over a fake Modrinth: the confirmation card, the checks of the run,
// and the task with its steps, warnings and cart clean-up.
#include <gtest/gtest.h>

#include "modcart/views.h"
#include "ops/catalog/cart_ops_fixture.h"
#include "util/crypto.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::ops::catalog {
namespace {

using testing::CartOpsTest;
using testing::kAssistant;
using testing::kUI;
namespace fs = std::filesystem;

// Adds helpers that build page-style install arguments, fetch the confirmation card and count
// downloads made from the fake CDN.
class InstallTest : public CartOpsTest {
 protected:
  // The run's arguments as the page sends them.
  static std::string PageArgs(const std::vector<std::string>& expect,
                              const std::vector<std::string>& expectLocal,
                              const std::string& more = "") {
    // OrderedJson keeps insertion order, so inst, expect and expectLocal come first; keys from
    // more are appended after them, or replace a key of the same name in place.
    OrderedJson a{{"inst", "s1"}, {"expect", expect}, {"expectLocal", expectLocal}};
    if (!more.empty()) {
      // This parse throws on malformed text, so more must be well-formed JSON.
      const OrderedJson extra = OrderedJson::parse(more);
      for (auto it = extra.begin(); it != extra.end(); ++it) a[it.key()] = it.value();
    }
    return util::Dump(a);
  }
  // The confirmation card of these arguments, as a page caller would get it.
  ops::Plan Card(const std::string& args) {
    // Preview yields a result that may hold no plan; a failed preview and an empty one both record
    // a test failure and fall back to a default Plan.
    auto got = reg_->Op("modcart.install")->Preview({}, kUI, Args(args));
    EXPECT_TRUE(got.ok() && got->has_value()) << (got.ok() ? "no plan" : got.error().message());
    return got.ok() && got->has_value() ? **got : ops::Plan{};
  }
  int CDNRequests() {
    int n = 0;
    // rfind with position 0 is a starts-with test, so only requests under /cdn/, the file
    // downloads, are counted.
    for (const auto& r : graph_.http.Requests()) n += r.path.rfind("/cdn/", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(InstallTest, APageInstallDownloadsCopiesChecksAndEmptiesTheCart) {
  BuildCart();
  Project("fabric-api", "Fabric API");
  auto sodium = Project("sodium", "Sodium", {{.project = "fabric-api"}});
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  const std::string sha1 = AddLocal("s1", "Own.jar", "ownmod");
  const std::string second = AddLocal("s1", "Second.jar", "secondmod");

  // The card counts 3 cart items (Sodium and two local jars) plus one required dependency, Fabric
  // API; the two downloads are tiny, so their size rounds to 0.0 MB. The local jars are listed
  // first, then Sodium, then the dependency with the project that needs it.
  ops::Plan card = Card(R"({"inst":"s1"})");
  EXPECT_EQ(card.Summary,
            "把待装清单里的 3 项装进「s1」（另补 1 个必装前置），共下载 2 个文件约 0.0 "
            "MB，放入 2 个用户从电脑上添加的本地文件");
  ASSERT_EQ(card.Changes.size(), 4u);
  EXPECT_EQ(card.Changes[0].What, "放入本地文件 Own.jar");
  EXPECT_EQ(card.Changes[1].What, "放入本地文件 Second.jar");
  EXPECT_EQ(card.Changes[2].What, "安装 Sodium 1.0.0");
  EXPECT_EQ(card.Changes[2].After, "mods/sodium-1.0.0.jar（许可证 MIT）");
  EXPECT_EQ(card.Changes[3].What, "安装 Fabric API 1.0.0（前置，Sodium 需要）");
  EXPECT_EQ(card.Pre.size(), 3u);

  // The hashes in another order and letter case are the same set.
  OrderedJson task = Install(PageArgs({"sodium"}, {second, util::ToUpperASCII(sha1)}));
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_EQ(task.value("kind", ""), "mods");
  EXPECT_EQ(task.value("title", ""), "给「s1」安装待装清单里的 3 项");
  ASSERT_EQ(task["steps"].size(), 4u);
  for (const auto& s : task["steps"]) EXPECT_EQ(s.value("status", ""), "done");
  // Four files land: Sodium, Fabric API and both local jars.
  EXPECT_TRUE(Logged(task, "装好了 4 个文件（其中 2 个是从电脑上添加的本地文件）")) << task.dump();
  EXPECT_TRUE(Logged(task, "待装清单里有 1 个 Modrinth 项目：Sodium"));
  EXPECT_EQ(util::ReadFile(s1_ / "mods" / "sodium-1.0.0.jar").value(), sodium.content);
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "fabric-api-1.0.0.jar"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "Own.jar"));
  EXPECT_EQ(Value("modcart.list", R"({"inst":"s1"})").value("total", -1), 0);
}

// An install the system gives no thread for fails at once with the reason and holds
// nothing: the same install goes through once threads are given again.
TEST_F(InstallTest, AnInstallWithoutAThreadFailsAndTheSameInstallWorksLater) {
  BuildCart();
  auto sodium = Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  {
    // While this guard lives, thread starts are refused; refused() counting one shows the install
    // really asked for a thread.
    util::ThreadStartFailure failure;
    DoResult r = Do("modcart.install", PageArgs({"sodium"}, {}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err->message(), "安装没有开始：" + util::ThreadStartError().message());
    // A refused thread start maps to 503, a condition of the server rather than of the arguments.
    EXPECT_EQ(CodeOf(*r.err), 503);
    EXPECT_EQ(failure.refused(), 1);
  }
  // Once the guard's scope has closed, nothing is in mods, and the very same arguments install
  // normally.
  EXPECT_FALSE(fs::exists(s1_ / "mods" / "sodium-1.0.0.jar"));
  OrderedJson task = Install(PageArgs({"sodium"}, {}));
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_EQ(util::ReadFile(s1_ / "mods" / "sodium-1.0.0.jar").value(), sodium.content);
}

TEST_F(InstallTest, TheCardCountsDeclaredSizesNoFurtherThanTheDownloadTakes) {
  struct Case {
    // a and b are the declared sizes of two versions; total is the size part expected at the end
    // of the card's summary.
    int64_t a, b;
    std::string total;
  } cases[] = {
      // Each beyond the download's 8 GiB ceiling: counted at the ceiling, no overflow.
      {int64_t{9'000'000'000'000'000'000}, int64_t{9'000'000'000'000'000'000}, "约 16384.0 MB"},
      {0, 1048576, "约 1.0 MB"},
      {3 * 1048576, 1048576 / 2, "约 3.5 MB"},
  };
  BuildCart();
  int n = 0;
  // Each case adds two fresh projects: ++n twice gives big1 and big2, then big3 and big4, so no
  // case reuses an earlier version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    const std::string a = "big" + std::to_string(++n), b = "big" + std::to_string(++n);
    for (const auto& [id, size] : {std::pair{a, c.a}, std::pair{b, c.b}}) {
      graph_.AddProject(id, id, id);
      graph_.AddVersion({.id = id + "-v1", .project = id, .size = size});
    }
    // Clearing first leaves only this case's two projects in the cart. In the first case each size
    // is held at 8 GiB, 8192 MB, so the sum is 16384.0 MB; the third case gives 3 MB plus 0.5 MB,
    // 3.5 MB.
    Value("modcart.clear", R"({"inst":"s1"})");
    Value("modcart.add", util::Dump(OrderedJson{{"inst", "s1"}, {"projectIds", {a, b}}}));
    EXPECT_EQ(Card(R"({"inst":"s1"})").Summary,
              "把待装清单里的 2 项装进「s1」，共下载 2 个文件" + c.total);
  }
}

TEST_F(InstallTest, ACartAlreadyOnTheServerHasNothingToDownloadButInstalls) {
  BuildCart();
  auto sodium = Project("sodium", "Sodium");
  // The server already holds Sodium's file with the same content, so nothing needs downloading.
  fs::create_directories(s1_ / "mods");
  ASSERT_TRUE(util::WriteFile(s1_ / "mods" / sodium.fileName, sodium.content));
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  // For the assistant the preview fails with 400 naming the files already present; the page
  // install below still runs, downloads nothing and empties the cart.
  DoResult preview = Do("modcart.install", R"({"inst":"s1"})", kAssistant);
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.err->message().rfind("没有要下载的文件。服务器里已经有了：", 0), 0u)
      << preview.err->message();
  EXPECT_EQ(CodeOf(*preview.err), 400);

  OrderedJson task = Install(R"({"inst":"s1"})");
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_TRUE(Logged(task, "清单里的 Modrinth 项目都已经在服务器里了，不用下载"));
  EXPECT_TRUE(Logged(task, "装好了 0 个文件"));
  EXPECT_TRUE(CartIDs("s1").empty());
}

TEST_F(InstallTest, TheRunRefusesACartOtherThanTheOneSeen) {
  BuildCart();
  Server("empty", {{"core", "fabric"}});
  BuildCart(false);
  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  // Each row is operation, arguments, expected message and code: an unknown server gets 404, an
  // empty cart 400, and an expect list that differs from the cart 409. A duplicated id also counts
  // as a different cart, not as the same set.
  ExpectFailures({
      {"modcart.install", R"({"inst":"nope"})", "服务器「nope」不存在", 404},
      {"modcart.install", R"({"inst":"empty"})", "待装清单是空的", 400},
      {"modcart.install", R"({"inst":"s1","expect":[]})",
       "待装清单和你刚才看到的不一样了（AI "
       "助手或者别的窗口可能改过）。先看一眼现在的清单，再点安装",
       409},
      {"modcart.install", R"({"inst":"s1","expect":["sodium","sodium"]})",
       "待装清单和你刚才看到的不一样了（AI "
       "助手或者别的窗口可能改过）。先看一眼现在的清单，再点安装",
       409},
  });
  // With a local jar now staged, an expect that omits expectLocal no longer matches and is refused
  // with its own 409 message.
  AddLocal("s1", "own.jar", "own");
  ExpectFailures(
      {{"modcart.install", R"({"inst":"s1","expect":["sodium"]})",
        "清单里的本地文件和你刚才看到的不一样了（可能是上次没装完留下的，或者别的窗口加的）"
        "。先看一眼现在的清单，再点安装",
        409}});
  // The refusals left the install mark free.
  EXPECT_TRUE(svc_->BeginInstall("s1").ok());
}

TEST_F(InstallTest, OneInstallPerServerAtATime) {
  BuildCart();
  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  // Slowing the fake keeps the first install running while the second is tried.
  graph_.SetDelay(std::chrono::milliseconds(1500));
  OrderedJson first = Value("modcart.install", R"({"inst":"s1"})");
  ExpectFailures(
      {{"modcart.install", R"({"inst":"s1"})", "正在给「s1」装模组，等这一批装完再装", 409}});
  EXPECT_EQ(WaitTask(first.value("taskId", "")).value("error", ""), "");
  // Once its body returned the next one may run (the cart is empty now).
  EXPECT_TRUE(testsupport::Eventually([&] {
    // The loop waits until a second call gets past the install mark and fails only because the
    // cart is now empty.
    DoResult r = Do("modcart.install", R"({"inst":"s1"})");
    return r.err && r.err->message() == "待装清单是空的";
  }));
}

TEST_F(InstallTest, WhatAKilledInstallLeftGoesAtStartUpAndBeforeAnInstall) {
  // Writes a small file of the given name into s1's mods folder to stand for a leftover.
  const auto leave = [&](const std::string& name) {
    ASSERT_TRUE(util::WriteFile(s1_ / "mods" / name, "cut short"));
  };
  // s1 and its leftovers exist before the cart is built, so they are present at start-up.
  s1_ = Server("s1", {{"core", "fabric"}, {"mc", "1.20.1"}});
  fs::create_directories(s1_ / "mods");
  leave(".a.jar.download.part");
  leave(".b.jar.copy");
  leave("kept.jar");
  BuildCart(false);
  // Start-up removes the .download.part and .copy leftovers but keeps an ordinary jar.
  EXPECT_FALSE(fs::exists(s1_ / "mods" / ".a.jar.download.part"));
  EXPECT_FALSE(fs::exists(s1_ / "mods" / ".b.jar.copy"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "kept.jar"));

  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  // Leftovers made after start-up are cleared by the install itself, which logs how many it
  // removed: here 2.
  leave(".c.jar.download");
  leave(".c.jar.download.part");
  OrderedJson task = Install(R"({"inst":"s1"})");
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_TRUE(Logged(task, "清掉了 mods 里上次没装完留下的 2 个临时文件")) << task.dump();
  EXPECT_FALSE(fs::exists(s1_ / "mods" / ".c.jar.download"));
  EXPECT_FALSE(fs::exists(s1_ / "mods" / ".c.jar.download.part"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "kept.jar"));
}

TEST_F(InstallTest, AFailedDownloadKeepsTheWholeCart) {
  BuildCart();
  Project("a", "A");
  auto b = Project("b", "B");
  Project("c", "C");
  // Only b's CDN path answers 500, so a and c download and b fails.
  graph_.http.Status("/cdn/" + b.id + "/" + b.fileName, 500);
  Value("modcart.add", R"({"inst":"s1","projectIds":["a","b","c"]})");
  OrderedJson task = Install(R"({"inst":"s1"})");
  // A failed download is a warning, not a task error; the cart keeps all three ids, while the two
  // good files are installed and b's file is absent.
  EXPECT_EQ(task.value("error", ""), "");
  OrderedJson warn = Warning(task, "download-failed");
  ASSERT_FALSE(warn.is_null()) << task.dump();
  EXPECT_EQ(warn.value("title", ""), "1 个文件没下载成功");
  ASSERT_EQ(warn["items"].size(), 1u);
  EXPECT_EQ(warn["items"][0].value("name", "").rfind("b-1.0.0.jar：", 0), 0u);
  EXPECT_EQ(CartIDs("s1"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Logged(task, "装好了 2 个文件"));
  EXPECT_FALSE(fs::exists(s1_ / "mods" / b.fileName));
}

TEST_F(InstallTest, AStagedJarIsNeverCopiedOverADifferentFile) {
  BuildCart();
  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})");
  fs::create_directories(s1_ / "mods");
  // A different file named clash.jar already sits in mods, and a local jar of the same name is
  // staged.
  ASSERT_TRUE(util::WriteFile(s1_ / "mods" / "clash.jar", "the server's own file"));
  const std::string sha1 = AddLocal("s1", "clash.jar", "clash");

  ops::Plan card = Card(R"({"inst":"s1"})");
  // The local jar is the first change, and its After text says the server's file is kept.
  EXPECT_EQ(card.Changes[0].After, "不覆盖：mods 里已经有同名文件，内容不一样");

  OrderedJson task = Install(PageArgs({"sodium"}, {sha1}));
  EXPECT_EQ(task.value("error", ""), "");
  // The install succeeds with a local-not-overwritten warning; the server's file is untouched and
  // the jar stays staged while the Modrinth ids leave the cart.
  OrderedJson warn = Warning(task, "local-not-overwritten");
  ASSERT_FALSE(warn.is_null()) << task.dump();
  EXPECT_EQ(warn.value("title", ""), "1 个本地文件没有放进去：服务器里有同名文件");
  EXPECT_EQ(util::ReadFile(s1_ / "mods" / "clash.jar").value(), "the server's own file");
  ASSERT_EQ(svc_->Locals("s1").size(), 1u);
  EXPECT_TRUE(CartIDs("s1").empty());

  // With only that jar left nothing can be placed, and the task says so.
  task = Install(PageArgs({}, {sha1}));
  EXPECT_EQ(task.value("error", ""),
            "1 个本地文件一个都没放进服务器，原因见上面的提示。这几个文件还留在待装清单里");
}

TEST_F(InstallTest, AnAIProposalIsVoidedWhenTheFilesChange) {
  BuildCart();
  Project("sodium", "Sodium");
  // The cart is filled by the assistant, and its install call yields a proposal for a person to
  // confirm rather than running.
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})", kAssistant);
  DoResult proposed = Do("modcart.install", R"({"inst":"s1"})", kAssistant);
  ASSERT_TRUE(proposed.ok()) << proposed.err->message();
  ASSERT_TRUE(proposed.proposal.has_value());
  // Modrinth publishes a newer file before a person confirms.
  graph_.AddVersion(
      {.id = "sodium-v2", .project = "sodium", .number = "1.1.0", .date = "2024-06-01T00:00:00Z"});
  // Confirming from the page after a newer version appeared fails with 409, since the files to
  // install now differ from the preview.
  Output out = reg_->ConfirmWith({}, proposed.proposal->ID, false, false, kUI);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.err->message(), "提案作废：预览之后要装的文件变了，请让 AI 重新预览");
  EXPECT_EQ(CodeOf(*out.err), 409);

  // A change after the confirmation fails the task before any download.
  ops::Plan card = Card(R"({"inst":"s1"})");
  // Takes the page card's preconditions and swaps the files fact for a print of no files, so the
  // confirmed list no longer matches what the run resolves.
  ops::Facts stale = card.Pre;
  stale["要装的文件"] = modcart::filesPrint({}, {}, {});
  Output run =
      reg_->Op("modcart.install")->Run(WithConfirmedPre({}, stale), kUI, Args(R"({"inst":"s1"})"));
  // The run is accepted and starts a task; the mismatch fails that task, and no request reaches
  // the CDN.
  ASSERT_TRUE(run.ok()) << run.err->message();
  OrderedJson task = WaitTask(run.value.value("taskId", ""));
  EXPECT_EQ(
      task.value("error", ""),
      "要装的文件和确认时卡片上列的不一样了（Modrinth 上可能刚发了新版本）。一个文件都没有下载，"
      "请让 AI 重新提一次");
  EXPECT_EQ(CDNRequests(), 0);
  // A cart changed since the confirmation is refused at once.
  stale = card.Pre;
  stale["待装清单"] = "0000000000000000";
  Output refused =
      reg_->Op("modcart.install")->Run(WithConfirmedPre({}, stale), kUI, Args(R"({"inst":"s1"})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.err->message(), "确认的时候待装清单又变了，这次没有装。请让 AI 重新提一次");
}

TEST_F(InstallTest, TheDraftGoesInWithIncludeDraftAndDepsStayOutWithoutWithDeps) {
  BuildCart();
  Project("fabric-api", "Fabric API");
  Project("sodium", "Sodium", {{.project = "fabric-api"}});
  Project("lithium", "Lithium");
  // lithium goes to s1's cart; sodium and a local jar go to the draft, which names no server but a
  // core and an MC version.
  Value("modcart.add", R"({"inst":"s1","projectIds":["lithium"]})");
  Value("modcart.add", R"({"projectIds":["sodium"],"core":"fabric","mc":"1.20.1"})");
  const std::string draftJar = AddLocal("", "draft.jar", "draftmod");

  // includeDraft merges the draft into the card, and withDeps false leaves out Fabric API even
  // though Sodium depends on it.
  ops::Plan card = Card(R"({"inst":"s1","includeDraft":true,"withDeps":false})");
  EXPECT_EQ(card.Summary.find("另补"), std::string::npos) << card.Summary;
  for (const auto& c : card.Changes) EXPECT_EQ(c.What.find("Fabric API"), std::string::npos);

  OrderedJson task = Install(
      PageArgs({"lithium", "sodium"}, {draftJar}, R"({"includeDraft":true,"withDeps":false})"));
  // Sodium and the draft jar land in s1 without Fabric API, and both the server's cart and the
  // draft are emptied, the draft jar included.
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_FALSE(fs::exists(s1_ / "mods" / "fabric-api-1.0.0.jar"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "sodium-1.0.0.jar"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "draft.jar"));
  EXPECT_TRUE(CartIDs("s1").empty());
  EXPECT_TRUE(CartIDs("").empty());
  EXPECT_TRUE(svc_->Locals("").empty());
}

TEST_F(InstallTest, UnresolvedProjectsAreNamedWithTheirPages) {
  BuildCart();
  graph_.AddProject("forgeonly", "forgeonly", "Forge Only");
  // The only version lists the forge loader, so the project has no version s1 can take.
  graph_.AddVersion({.id = "fo-v1", .project = "forgeonly", .loaders = {"forge"}});
  Value("modcart.add", R"({"inst":"s1","projectIds":["forgeonly"]})");
  DoResult preview = Do("modcart.install", R"({"inst":"s1"})", kAssistant);
  ASSERT_FALSE(preview.ok());
  EXPECT_EQ(preview.err->message().rfind("没有要下载的文件。找不到能装的版本：Forge Only：", 0), 0u)
      << preview.err->message();

  // The page install runs but fails its task naming the project, adds an unresolved warning whose
  // item links to the project's page under kWeb, and leaves the project in the cart.
  OrderedJson task = Install(R"({"inst":"s1"})");
  EXPECT_EQ(task.value("error", "").rfind("没有能装的文件：Forge Only：", 0), 0u) << task.dump();
  OrderedJson warn = Warning(task, "unresolved");
  ASSERT_FALSE(warn.is_null()) << task.dump();
  EXPECT_EQ(warn.value("title", ""), "1 项找不到能装的版本");
  EXPECT_EQ(warn["items"][0].value("url", ""), std::string(kWeb) + "/project/forgeonly");
  EXPECT_EQ(CartIDs("s1"), std::vector<std::string>{"forgeonly"});
}

TEST_F(InstallTest, AnUnresolvedProjectsPageEscapesItsID) {
  BuildCart();
  // needy depends on an id holding /, ?, # and a space, which has no project in the fake graph, so
  // the dependency is unresolved.
  Project("needy", "Needy", {{.project = "a/b?c#d e"}});
  Value("modcart.add", R"({"inst":"s1","projectIds":["needy"]})");
  OrderedJson task = Install(R"({"inst":"s1"})");
  OrderedJson warn = Warning(task, "unresolved");
  ASSERT_FALSE(warn.is_null()) << task.dump();
  // Each reserved character is percent-encoded, / to %2F, ? to %3F, # to %23 and space to %20, so
  // the id stays one path segment.
  EXPECT_EQ(warn["items"][0].value("url", ""), std::string(kWeb) + "/project/a%2Fb%3Fc%23d%20e");
}

TEST_F(InstallTest, AConfirmedProposalInstallsWithoutThePageChecks) {
  BuildCart();
  Project("sodium", "Sodium");
  Value("modcart.add", R"({"inst":"s1","projectIds":["sodium"]})", kAssistant);
  AddLocal("s1", "a.jar", "amod");
  AddLocal("s1", "b.jar", "bmod");
  // expectLocal is a human-only parameter; the assistant's value is dropped, so it neither reaches
  // the proposal nor blocks it.
  DoResult proposed =
      Do("modcart.install",
         R"({"inst":"s1","expectLocal":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})", kAssistant);
  ASSERT_TRUE(proposed.ok()) << proposed.err->message();
  ASSERT_TRUE(proposed.proposal.has_value());
  // The human-only parameter never reaches the proposal.
  EXPECT_EQ(proposed.proposal->Args.text().find("expectLocal"), std::string::npos);
  EXPECT_EQ(proposed.proposal->Plan.Changes.size(), 3u);
  // Confirmation skips the page's expect and expectLocal checks, yet both jars are installed and
  // the cart empties.
  Output out = reg_->ConfirmWith({}, proposed.proposal->ID, false, false, kUI);
  ASSERT_TRUE(out.ok()) << out.err->message();
  OrderedJson task = WaitTask(out.value.value("taskId", ""));
  EXPECT_EQ(task.value("error", ""), "");
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "a.jar"));
  EXPECT_TRUE(fs::exists(s1_ / "mods" / "b.jar"));
  EXPECT_EQ(Value("modcart.list", R"({"inst":"s1"})").value("total", -1), 0);
}

}  // namespace
}  // namespace th::ops::catalog
