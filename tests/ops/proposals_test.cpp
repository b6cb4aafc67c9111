/*
 * Tests the proposal flow of Registry. A write op called from the assistant is not run but filed
 * as a Proposal with an ID, title, level, plan summary and a five-minute expiry, and a "propose"
 * record is logged. A human caller then confirms it with ConfirmWith, which runs the op and logs
 * the approver, or refuses it with Reject. Every decision reaches OnResolve callbacks as a
 * Resolution with an outcome of done, failed, expired, invalid or rejected. The fixture pins a
 * fake clock, logs into a temporary folder, and registers demo ops that report into seen_.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <thread>

#include "demo_ops.h"
#include "ops/registry.h"
#include "util/clock.h"

namespace th::ops {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::Seen;
using testing::TempDir;

// The session "s1" is what Pending("s1") filters on. kUI marks a local human caller, which
// confirmation needs.
const Caller kAI{.Source = "assistant", .Actor = "AI 助手", .Session = "s1", .Local = true};
const Caller kUI{.Source = "ui", .Actor = "本机", .Local = true};

class Proposals : public ::testing::Test {
 protected:
  // Members are built in declaration order, so dir_ exists before log_ takes its path, and log_
  // and clock_ exist before reg_ is built from them.
  Proposals()
      : clock_(util::SysTime(std::chrono::sys_days(std::chrono::year{2025} / 3 / 14) + 10h)),
        log_(std::make_shared<Log>(dir_.path() / "logs" / "ops")),
        reg_(log_, clock_) {
    testing::RegisterDemo(&reg_, &seen_);
    // Resolutions are stored under mu_ because the race test resolves proposals from two threads.
    reg_.OnResolve([this](const Resolution& r) {
      std::lock_guard lock(mu_);
      resolutions_.push_back(r);
    });
  }

  // Runs the op as the given caller and expects a proposal back, not a result. On failure it
  // returns an empty Proposal, so the test goes on after the EXPECT failures.
  Proposal File(std::string_view op, std::string_view args, Caller c = kAI) {
    DoResult r = reg_.Do({}, op, args, c);
    EXPECT_TRUE(r.ok()) << (r.err ? r.err->message() : "");
    EXPECT_TRUE(r.proposal);
    return r.proposal.value_or(Proposal{});
  }
  // Reads every logged line in file order, so the oldest record comes first.
  std::vector<Record> Records() {
    std::vector<Record> out;
    for (const auto& line : LogLines(log_->folder())) {
      Record r;
      EXPECT_TRUE(Record::Decode(line, &r)) << line;
      out.push_back(r);
    }
    return out;
  }
  std::vector<Resolution> Resolutions() {
    std::lock_guard lock(mu_);
    return resolutions_;
  }

  TempDir dir_;
  util::FakeClock clock_;
  Seen seen_;
  std::shared_ptr<Log> log_;
  Registry reg_;
  std::mutex mu_;
  std::vector<Resolution> resolutions_;
};

// The op has not run yet (runs == 0). The JSON form leaves the caller's "local" flag out, and it
// leaves "consent" out when the op asks for none.
TEST_F(Proposals, FiledWithIdPlanAndPreview) {
  Proposal p = File("demo.start", R"({"inst":"s1"})");
  EXPECT_TRUE(RE2::FullMatch(p.ID, "p_[0-9a-f]{12}")) << p.ID;
  EXPECT_EQ(p.Title, "启动服务器");
  EXPECT_EQ(p.Level, Level::W);
  EXPECT_EQ(p.Plan.Summary, R"(启动 {"inst":"s1"})");
  EXPECT_EQ(p.Expires - p.Created, 5min);
  EXPECT_EQ(seen_.runs, 0);
  OrderedJson j = p;
  EXPECT_EQ(j["args"].dump(), R"({"inst":"s1"})");
  EXPECT_EQ(j["level"], "W");
  EXPECT_EQ(j["caller"].dump(), R"({"src":"assistant","actor":"AI 助手","session":"s1"})");
  EXPECT_FALSE(j.contains("consent"));
  EXPECT_EQ(j["plan"].dump(), R"({"summary":"启动 {\"inst\":\"s1\"}"})");

  // Without a preview the summary is the title.
  Proposal d = File("demo.delete", "{}");
  EXPECT_EQ(d.Plan.Summary, "删除服务器");

  // A proposal record is marked ok with 0 ms, since nothing has run.
  std::vector<Record> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].Event, "propose");
  EXPECT_EQ(recs[0].Proposal, p.ID);
  EXPECT_EQ(recs[0].Inst, "s1");
  EXPECT_EQ(recs[0].Src, "assistant");
  EXPECT_TRUE(recs[0].OK);
  EXPECT_EQ(recs[0].MS, 0);
}

// Proposal args are sorted with their number text kept. The logged copy also drops "inst".
TEST_F(Proposals, ArgumentsKeepTheirNumbersAsWritten) {
  Proposal p = File("demo.start", R"({"inst":"s1","n":1.50,"big":12345678901234567890123})");
  const std::string want = R"({"big":12345678901234567890123,"inst":"s1","n":1.50})";
  EXPECT_EQ(p.Args.text(), want);
  OrderedJson j = p;
  EXPECT_EQ(util::Dump(j["args"]), want);
  EXPECT_NE(util::Dump(j).find(R"("args":)" + want), std::string::npos);
  std::vector<Record> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Args, R"({"big":12345678901234567890123,"n":1.50})");
}

// A fake-clock timeline. Proposal a is confirmed after 4 minutes and runs. Proposal b, after 6
// minutes, is hidden from Pending but still found by Proposal(ID); confirming it answers 410 and
// resolves it as expired, credited to the confirmer. Proposal c, after 11 minutes and a listing,
// has been purged, so the answer is 404.
TEST_F(Proposals, LifeWithFiveMinuteTTL) {
  // 4 minutes: still runs.
  Proposal a = File("demo.start", R"({"inst":"a"})");
  clock_.Advance(4min);
  Output out = reg_.ConfirmWith({}, a.ID, false, false, kUI);
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(seen_.runs, 1);

  // 6 minutes: expired, answered with 410 and heard as "expired".
  Proposal b = File("demo.start", R"({"inst":"b"})");
  clock_.Advance(6min);
  EXPECT_TRUE(reg_.Pending("").empty());
  EXPECT_TRUE(reg_.Proposal(b.ID).has_value());
  out = reg_.ConfirmWith({}, b.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 410);
  EXPECT_EQ(out.err->message(), "提案已过期，请让 AI 重新提出");
  EXPECT_EQ(seen_.runs, 1);
  std::vector<Resolution> res = Resolutions();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[1].Outcome, "expired");
  EXPECT_EQ(res[1].Proposal.ID, b.ID);
  EXPECT_EQ(res[1].By.Actor, "本机");

  // 11 minutes, after a listing since minute 10: gone, 404.
  Proposal c = File("demo.start", R"({"inst":"c"})");
  clock_.Advance(11min);
  reg_.Pending("");
  EXPECT_FALSE(reg_.Proposal(c.ID).has_value());
  out = reg_.ConfirmWith({}, c.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 404);
  EXPECT_EQ(out.err->message(), "提案不存在，或者已经处理过了");

  std::vector<Record> recs = Records();
  ASSERT_FALSE(recs.empty());
  // The expired confirmation is logged as a failed "void" event that names the would-be approver.
  const Record& v = recs[recs.size() - 2];  // b's void, then c's propose
  EXPECT_EQ(v.Event, "void");
  EXPECT_EQ(v.Proposal, b.ID);
  EXPECT_EQ(v.ApprovedBy, "本机");
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Err, "提案已过期，请让 AI 重新提出");
}

// In each of 20 rounds two threads confirm the same proposal. Exactly one runs it and the other
// gets 404. Clearing the vector joins both jthreads before the counts are checked.
TEST_F(Proposals, TwoPeopleConfirmingAtOnceDecideItOnce) {
  for (int round = 0; round < 20; ++round) {
    Proposal p = File("demo.start", R"({"inst":"race"})");
    std::atomic<int> ok{0}, gone{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
        if (out.ok()) ++ok;
        if (out.err && CodeOf(*out.err) == 404) ++gone;
      });
    }
    threads.clear();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(gone, 1);
  }
  EXPECT_EQ(seen_.runs, 20);
  EXPECT_EQ(Resolutions().size(), 20u);
}

// Changing the demo state after filing makes the facts checked at confirmation differ from those
// seen at preview. That gives 409, no run, removal of the proposal and an "invalid" resolution.
TEST_F(Proposals, ChangedFactsInvalidateTheConfirmation) {
  Proposal p = File("demo.start", R"({"inst":"s1"})");
  {
    std::lock_guard lock(seen_.mu);
    seen_.state = "running";
  }
  Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 409);
  EXPECT_EQ(out.err->message(), "提案作废：预览之后服务器状态变了，请让 AI 重新预览");
  EXPECT_EQ(seen_.runs, 0);
  EXPECT_FALSE(reg_.Proposal(p.ID));
  ASSERT_EQ(Resolutions().size(), 1u);
  EXPECT_EQ(Resolutions()[0].Outcome, "invalid");

  // A preview that fails at confirmation invalidates it too.
  Proposal q = File("demo.start", R"({"inst":"s1"})");
  {
    std::lock_guard lock(seen_.mu);
    seen_.state = "broken";
  }
  out = reg_.ConfirmWith({}, q.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 409);
  EXPECT_EQ(out.err->message(), "提案作废：服务器「x」不存在。请让 AI 重新预览");
}

// The run receives the facts captured at proposal time and the original assistant caller, not the
// UI confirmer.
TEST_F(Proposals, ConfirmedRunSeesTheFactsAndTheAICaller) {
  Proposal p = File("demo.start", R"({"inst":"s1"})");
  Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(seen_.confirmed.size(), 1u);
  ASSERT_TRUE(seen_.confirmed[0].has_value());
  EXPECT_EQ(seen_.confirmed[0]->at("服务器状态"), "stopped");
  EXPECT_EQ(seen_.callers[0].Source, "assistant");
  // A direct run carries no confirmed facts.
  ASSERT_TRUE(reg_.Do({}, "demo.start", R"({"inst":"s1"})", kUI).ok());
  EXPECT_FALSE(seen_.confirmed[1].has_value());
}

// An assistant caller cannot confirm (403). A dangerous op needs the third argument set, or the
// answer is 400. The openpath op accepts only a local confirmer, and an assistant cannot reject.
// After each refusal the proposal stays pending.
TEST_F(Proposals, RefusalsLeaveTheProposalPending) {
  Proposal d = File("demo.delete", "{}");
  Output out = reg_.ConfirmWith({}, d.ID, false, false, kAI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 403);
  EXPECT_EQ(out.err->message(), "提案只能由人确认");
  out = reg_.ConfirmWith({}, d.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 400);
  EXPECT_EQ(out.err->message(), "这是危险操作，需要再确认一次");
  EXPECT_EQ(reg_.Pending("").size(), 1u);
  EXPECT_TRUE(reg_.ConfirmWith({}, d.ID, true, false, kUI).ok());

  Proposal o = File("demo.openpath", "{}");
  out = reg_.ConfirmWith({}, o.ID, false, false, {.Source = "lan", .Actor = "192.168.1.9"});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "「打开文件夹」仅支持在本机确认");
  EXPECT_TRUE(reg_.Proposal(o.ID));

  Status s = reg_.Reject(kAI, o.ID, "no");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "提案只能由人处理");
  EXPECT_TRUE(reg_.Proposal(o.ID));
}

// Only the op whose args carry eula false asks for consent. Confirming without the fourth argument
// is refused. With it set, the run gets eula set to true in sorted args.
TEST_F(Proposals, ConsentBoxIsDemandedAndSetsItsArgument) {
  Proposal no_box = File("demo.config", R"({"name":"a"})");
  EXPECT_FALSE(no_box.Consent);
  Proposal p = File("demo.config", R"({"eula":false,"name":"需要"})");
  ASSERT_TRUE(p.Consent);
  EXPECT_EQ(p.Consent->Text, "我已阅读并同意 Minecraft EULA");
  EXPECT_FALSE(p.Consent->Need);
  OrderedJson j = p;
  EXPECT_EQ(
      j["consent"].dump(),
      R"({"param":"eula","text":"我已阅读并同意 Minecraft EULA","url":"https://example.invalid/eula"})");
  Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "需要先勾选「我已阅读并同意 Minecraft EULA」");
  ASSERT_TRUE(reg_.ConfirmWith({}, p.ID, false, true, kUI).ok());
  EXPECT_EQ(seen_.args.back(), R"({"eula":true,"name":"需要"})");
}

// The reason is trimmed and cut to 200 characters with an ellipsis. A blank reason becomes empty.
// A second reject of the same ID gets 404, because the first removed it.
TEST_F(Proposals, RejectTrimsAndCutsTheReason) {
  Proposal p = File("demo.start", R"({"inst":"s1"})");
  std::string reason(250, 'x');
  ASSERT_TRUE(reg_.Reject(kUI, p.ID, "  " + reason + " ").ok());
  Proposal q = File("demo.start", R"({"inst":"s1"})");
  ASSERT_TRUE(reg_.Reject(kUI, q.ID, "   ").ok());
  Status again = reg_.Reject(kUI, q.ID, "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(CodeOf(again.error()), 404);

  std::vector<Resolution> res = Resolutions();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].Outcome, "rejected");
  EXPECT_EQ(res[0].Reason, std::string(200, 'x') + "…");
  EXPECT_EQ(res[1].Reason, "");
  std::vector<Record> recs = Records();
  // The reject record keeps the proposer's source and instance and names the rejecter as approver.
  const Record& rej = recs[1];
  EXPECT_EQ(rej.Event, "reject");
  EXPECT_TRUE(rej.OK);
  EXPECT_EQ(rej.ApprovedBy, "本机");
  EXPECT_EQ(rej.Src, "assistant");
  EXPECT_EQ(rej.Inst, "s1");
  EXPECT_EQ(rej.Reason, std::string(200, 'x') + "…");
  EXPECT_EQ(seen_.runs, 0);

  // Rejecting after expiry answers 410 and still resolves the proposal as expired.
  Proposal late = File("demo.start", R"({"inst":"s1"})");
  clock_.Advance(6min);
  Status s = reg_.Reject(kUI, late.ID, "太晚");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(CodeOf(s.error()), 410);
  EXPECT_EQ(s.error().message(), "提案已过期");
  EXPECT_EQ(Resolutions().back().Outcome, "expired");
}

// 101 proposals are filed, each 1 ms apart so their ages differ. The table keeps 100, and the
// first, oldest one is dropped, so confirming it gets 404.
TEST_F(Proposals, TableKeepsAtMostOneHundred) {
  Proposal first = File("demo.delete", "{}");
  for (int i = 0; i < 100; ++i) {
    clock_.Advance(1ms);
    File("demo.delete", "{}");
  }
  EXPECT_EQ(reg_.Pending("").size(), 100u);
  Output out = reg_.ConfirmWith({}, first.ID, true, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(CodeOf(*out.err), 404);
}

// Pending lists by creation time. A session filter keeps only that session's proposals, here a and
// c.
TEST_F(Proposals, PendingIsOldestFirstAndPerSession) {
  Proposal a = File("demo.delete", "{}");
  clock_.Advance(1s);
  Caller other = kAI;
  other.Session = "s2";
  Proposal b = File("demo.delete", "{}", other);
  clock_.Advance(1s);
  Proposal c = File("demo.delete", "{}");
  std::vector<Proposal> all = reg_.Pending("");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].ID, a.ID);
  EXPECT_EQ(all[1].ID, b.ID);
  EXPECT_EQ(all[2].ID, c.ID);
  std::vector<Proposal> s1 = reg_.Pending("s1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[1].ID, c.ID);
}

// The callback calls back into the registry while a resolution is reported. It must not block, and
// it already sees the confirmed proposal removed.
TEST_F(Proposals, CallbacksMayUseTheRegistry) {
  std::vector<size_t> pending_seen;
  reg_.OnResolve([&](const Resolution&) { pending_seen.push_back(reg_.Pending("").size()); });
  Proposal p = File("demo.start", R"({"inst":"s1"})");
  ASSERT_TRUE(reg_.ConfirmWith({}, p.ID, false, false, kUI).ok());
  EXPECT_EQ(pending_seen, std::vector<size_t>{0});
}

// Acceptance: a write run from source "assistant" becomes a proposal whose confirmation
// from source "ui" runs it and records the approver in logs/ops/<year>-<month>.jsonl.
TEST_F(Proposals, ConfirmedFromUIRunsAndRecordsTheApprover) {
  // The clock is advanced so the run's log time differs from the proposal's.
  Proposal p = File("demo.start", R"({"inst":"survival","port":25565})");
  clock_.Advance(1min);
  Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value, "ok");
  EXPECT_EQ(seen_.runs, 1);

  // The file name comes from the local month of the fake clock.
  std::filesystem::path file =
      dir_.path() / "logs" / "ops" / util::FormatLocal(clock_.Now(), "%Y-%m.jsonl");
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  std::vector<std::string> lines = LogLines(file.parent_path());
  // Two lines are expected: the "propose" record, then the run.
  ASSERT_EQ(lines.size(), 2u);
  Record run;
  ASSERT_TRUE(Record::Decode(lines[1], &run));
  EXPECT_EQ(run.Op, "demo.start");
  EXPECT_EQ(run.Src, "assistant");
  EXPECT_EQ(run.Actor, "AI 助手");
  EXPECT_EQ(run.Session, "s1");
  // The run record has no event, carries the proposal ID and approver, takes caller fields from
  // the assistant, and lifts "inst" out of args.
  EXPECT_EQ(run.Event, "");
  EXPECT_EQ(run.Proposal, p.ID);
  EXPECT_EQ(run.ApprovedBy, "本机");
  EXPECT_EQ(run.Inst, "survival");
  EXPECT_EQ(run.Args, R"({"port":25565})");
  EXPECT_TRUE(run.OK);
  EXPECT_EQ(run.T, util::FormatRFC3339(clock_.Now()));

  std::vector<Resolution> res = Resolutions();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].Outcome, "done");
  EXPECT_EQ(res[0].Result, "ok");
  EXPECT_EQ(res[0].By.Source, "ui");
}

// The demo op fails but returns a partial result. The resolution is "failed" with Result "partial"
// and the error attached.
TEST_F(Proposals, FailedRunIsHeardAsFailed) {
  Proposal p = File("demo.fail", "{}");
  Output out = reg_.ConfirmWith({}, p.ID, false, false, kUI);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "磁盘满了");
  ASSERT_EQ(Resolutions().size(), 1u);
  EXPECT_EQ(Resolutions()[0].Outcome, "failed");
  EXPECT_EQ(Resolutions()[0].Result, "partial");
  ASSERT_TRUE(Resolutions()[0].Err);
}

}  // namespace
}  // namespace th::ops
