/*
 * Checks what catalog::New builds: every operation name in the order the groups register them, the
 * operation log's folder and limits and the registry's ttl. It also checks that an Env without a
 * manager still registers and answers 404 for servers. The rest covers helpers the operations
 * share: cat's get and statusPre lookups, fileHash and onlineWarning. The last test checks that
 * actions the manager notes on its own end up in the operation log under the schedule source.
 * Tests that need servers write their folders first, so the manager built by Build finds them.
 */
#include "ops/catalog/catalog.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "inst/hooks.h"
#include "ops/catalog/cat.h"
#include "ops/oplog.h"

namespace th::ops::catalog {
namespace {

using testing::CatalogTest;
using testing::kUI;

// Collects names in the order Registry::List returns them, so one vector comparison checks both
// membership and order.
std::vector<std::string> Names(const Registry& reg) {
  std::vector<std::string> out;
  for (const auto& op : reg.List()) out.push_back(op->Name);
  return out;
}

// Adding, renaming or moving an operation changes this list. The list holds 91 names, while the
// manager-less registry in the next test expects 79.
TEST_F(CatalogTest, RegistersGroupsInListingOrder) {
  Build();
  EXPECT_EQ(
      Names(*reg_),
      (std::vector<std::string>{
          // appOps
          "app.info", "app.config.set", "app.shutdown", "app.update.check", "app.update.apply",
          "host.pickdir", "host.openpath",
          // instanceOps
          "instance.list", "instance.create", "instance.import", "instance.import.pending",
          "instance.adopt.scan", "instance.adopt", "task.list", "task.get", "instance.start",
          "instance.stop", "instance.kill", "instance.restart", "instance.command",
          "instance.delete", "instance.opendir", "instance.settings.set", "instance.props.get",
          "instance.props.set", "instance.policies.get", "instance.policies.set",
          // transferOps
          "instance.transfer.scan", "instance.transfer.export", "instance.transfer.import",
          // backupOps
          "instance.backups.list", "instance.backup.create", "instance.backup.restore",
          "instance.backup.delete",
          // playerOps
          "instance.players.get", "instance.whitelist.add", "instance.whitelist.remove",
          "instance.players.op", "instance.players.deop", "instance.players.kick",
          "instance.players.ban", "instance.players.pardon",
          // resourceOps
          "instance.resources.search", "instance.resources.install",
          // mcOps
          "mc.cores", "mc.versions", "mc.builds", "java.list", "java.scan", "instance.java.set",
          "java.add",
          // logOps
          "ops.log",
          // aiOps
          "ai.settings.get", "ai.provider.set", "ai.models.list", "ai.test", "ai.quota.set",
          "ai.assistant.set", "ai.prices.set", "ai.prices.refresh",
          // troubleshootOps
          "instance.console.tail", "instance.logs.read", "instance.crashes", "instance.diag",
          // fileOps
          "instance.mods.list", "instance.mods.toggle", "instance.config.read",
          "instance.config.write",
          // portOps
          "port.check",
          // gameChatOps
          "game.info", "gameai.get", "gameai.set", "gameai.test", "gameai.log",
          "gameai.whitelist",
          // companionOps
          "companion.status", "companion.install", "companion.settings.set", "companion.spawn",
          "companion.despawn", "companion.stop",
          // modcartOps
          "modcart.search", "modcart.list", "modcart.add", "modcart.remove", "modcart.clear",
          "modcart.local.add", "modcart.local.remove", "modcart.deps", "modcart.install",
          "instance.mods.deps"}));
  // The log sits in logs/ops of the data root with its limits.
  ASSERT_TRUE(reg_->log());
  // The folder follows the data root passed to app::InitAt in SetUp, so it lies inside the test's
  // temporary directory.
  EXPECT_EQ(reg_->log()->folder(), root_ / "logs" / "ops");
  EXPECT_EQ(reg_->log()->MaxMonths, 12);
  // 20971520 is 20 × 1024 × 1024 bytes.
  EXPECT_EQ(reg_->log()->MaxBytes, 20971520);
  EXPECT_EQ(reg_->ttl(), std::chrono::minutes(5));
}

TEST_F(CatalogTest, WithoutManagerOperationsStillRegisterAndAnswer) {
  // New is called directly, skipping Build, so Mgr is null and no manager threads exist. TearDown
  // then has only the registry to free.
  reg_ = New(Env{});
  // Without a manager every group still registers: the operations answer 404 instead.
  EXPECT_EQ(Names(*reg_).size(), 79u);
  // Listing gives an empty array, not an error, when there is no manager.
  EXPECT_EQ(util::Dump(Value("instance.list", "{}")), "[]");
  // With no manager, any name counts as missing and yields the same message and code as an unknown
  // server.
  DoResult r = Do("instance.start", R"({"inst":"alpha"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err->message(), "服务器「alpha」不存在");
  EXPECT_EQ(CodeOf(*r.err), 404);
}

TEST_F(CatalogTest, GetAndStatusPre) {
  Server("alpha");
  Build();
  // A second Env holding only Mgr is enough for cat to reach the servers; the registry is passed
  // alongside.
  cat c(Env{.Mgr = mgr_.get()}, reg_.get());

  // The error message names the server that was asked for, and the code is 404.
  auto missing = c.get("beta");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "服务器「beta」不存在");
  EXPECT_EQ(CodeOf(missing.error()), 404);
  EXPECT_FALSE(c.statusPre("beta").ok());
  EXPECT_EQ(CodeOf(c.statusPre("beta").error()), 404);

  // For a known server, statusPre returns the instance and the facts taken before an action. A
  // server that was never started reports stopped.
  auto pre = c.statusPre("alpha");
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->in->Name, "alpha");
  EXPECT_EQ(pre->pre, (Facts{{"服务器状态", "stopped"}}));
}

TEST_F(CatalogTest, FileHashAndOnlineWarning) {
  // A path that does not exist gives the placeholder 无 instead of an error.
  EXPECT_EQ(fileHash((root_ / "missing.txt").string()), "无");
  ASSERT_TRUE(util::WriteFile(root_ / "empty.txt", ""));
  // An empty file still yields a hex digest, not the placeholder.
  EXPECT_EQ(fileHash((root_ / "empty.txt").string()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  Server("alpha");
  Build();
  auto in = Inst("alpha");
  // With nobody online, the warning is the action text unchanged.
  EXPECT_EQ(onlineWarning(*in, "停服"), "停服");
  {
    // online is written under onlineMu, the mutex paired with it.
    std::lock_guard lock(in->onlineMu);
    in->online = {"Alex", "Steve", "Zed"};
  }
  // Three names online add the count to the text: 停服 becomes 停服：在线的 3 人会掉线.
  EXPECT_EQ(onlineWarning(*in, "停服"), "停服：在线的 3 人会掉线");
}

TEST_F(CatalogTest, AutomationRecorderWritesScheduleRecords) {
  Build();
  // noteAuto records actions taken without a caller. The registry turns them into operation-log
  // records with src schedule.
  mgr_->noteAuto(inst::AutoAction{.Op = "instance.restart",
                                  .Actor = "崩溃自动重启",
                                  .Args = {{"inst", "alpha"}, {"attempt", 2}},
                                  .Dur = std::chrono::milliseconds(1500)});
  // This action has an Err and no Dur, so its record is written as failed.
  mgr_->noteAuto(inst::AutoAction{.Op = "instance.command",
                                  .Actor = "定时任务",
                                  .Args = {{"inst", "alpha"}, {"cmd", "say hi"}},
                                  .Err = Error("服务器未在运行")});

  // Filtering by src leaves only these two records.
  OrderedJson got = Value("ops.log", R"({"src":"schedule"})");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  // Newest first.
  EXPECT_EQ(got[0]["op"], "instance.command");
  EXPECT_EQ(got[0]["actor"], "定时任务");
  EXPECT_EQ(got[0]["inst"], "alpha");
  EXPECT_EQ(got[0]["ok"], false);
  EXPECT_EQ(got[0]["err"], "服务器未在运行");
  EXPECT_EQ(got[1]["op"], "instance.restart");
  EXPECT_EQ(got[1]["src"], "schedule");
  EXPECT_EQ(got[1]["actor"], "崩溃自动重启");
  // inst is taken out of args into its own field, so {inst:alpha, attempt:2} is stored as
  // {attempt:2}.
  EXPECT_EQ(got[1]["args"], (OrderedJson{{"attempt", 2}}));
  EXPECT_EQ(got[1]["ok"], true);
  // ms comes from Dur: 1500 milliseconds gives 1500.
  EXPECT_EQ(got[1]["ms"], 1500);
}

}  // namespace
}  // namespace th::ops::catalog
