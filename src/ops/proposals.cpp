// Proposals: an AI caller's write waits here until a person confirms or rejects it, or
// it lapses. Confirming and rejecting remove the proposal before anything else happens,
// so each proposal is decided exactly once.
#include <fmt/format.h>

#include <algorithm>

#include "ops/normalize.h"
#include "ops/registry.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::ops {

// The plan comes from Preview, or is the title alone when there is no Preview or it returns no
// plan; a Preview error stops filing before anything is stored.
Result<ops::Proposal> Registry::File(const Context& ctx, const std::shared_ptr<const ops::Op>& op,
                                     const std::string& args, const Caller& caller) {
  ops::Plan plan;
  plan.Summary = op->Title;
  if (op->Preview) {
    Result<std::optional<ops::Plan>> preview = op->Preview(ctx, caller, Args(args));
    if (!preview) return preview.error();
    if (*preview) plan = std::move(**preview);
  }
  util::SysTime now = clock_.Now();
  ops::Proposal p;
  p.Op = op->Name;
  p.Title = op->Title;
  p.Level = op->Level;
  p.Args = Args(args);
  p.Plan = std::move(plan);
  p.Caller = caller;
  p.Created = now;
  p.Expires = now + std::chrono::duration_cast<util::SysTime::duration>(ttl_);
  // Consent is attached only when the operation has one and its Need test is absent or passes for
  // these arguments; clearing Need leaves the stored copies holding no callback.
  if (op->Consent && (!op->Consent->Need || op->Consent->Need(p.Args))) {
    p.Consent = *op->Consent;
    p.Consent->Need = nullptr;
  }
  {
    std::lock_guard lock(mu_);
    // Six random bytes give the twelve hex digits; drawing again on a clash keeps each ID unique
    // among the stored proposals.
    do {
      p.ID = "p_" + util::RandomHex(6);
    } while (proposals_.count(p.ID) != 0);
    DropLongExpired(now);
    // Evicts the earliest created proposal, one linear scan each time, until there is room, so at
    // most kMaxProposals remain after the insert.
    while (proposals_.size() >= kMaxProposals) {
      auto oldest = std::min_element(proposals_.begin(), proposals_.end(), [](auto& a, auto& b) {
        return a.second.proposal.Created < b.second.proposal.Created;
      });
      proposals_.erase(oldest);
    }
    proposals_.emplace(p.ID, Entry{p, op});
  }
  WriteRecord(caller, {},
              RecordEntry{.op = op->Name, .args = args, .event = "propose", .proposal = p.ID},
              std::nullopt);
  return p;
}

// Called with mu_ held. A lapsed proposal stays for one more ttl_, so confirming or rejecting it
// answers 410 rather than 404: with a 10-minute ttl_, one expiring at 12:10 is dropped only after
// 12:20.
void Registry::DropLongExpired(util::SysTime now) {
  auto ttl = std::chrono::duration_cast<util::SysTime::duration>(ttl_);
  std::erase_if(proposals_, [&](const auto& kv) { return kv.second.proposal.Expires + ttl < now; });
}

// Lists the unexpired proposals, all of them when the session is empty, oldest first; the sort
// runs after the lock is released.
std::vector<ops::Proposal> Registry::Pending(std::string_view session) {
  util::SysTime now = clock_.Now();
  std::vector<ops::Proposal> out;
  {
    std::lock_guard lock(mu_);
    DropLongExpired(now);
    for (const auto& [id, e] : proposals_) {
      if (now > e.proposal.Expires) continue;
      if (!session.empty() && e.proposal.Caller.Session != session) continue;
      out.push_back(e.proposal);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.Created < b.Created; });
  return out;
}

std::optional<ops::Proposal> Registry::Proposal(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) return std::nullopt;
  return it->second.proposal;
}

// Each failed check leaves the proposal stored for another try; once all checks pass it is
// removed, so it ends as voided, done or failed exactly once.
Output Registry::ConfirmWith(const Context& ctx, std::string_view id, bool ack, bool consent,
                             const Caller& caller) {
  Entry e;
  {
    std::lock_guard lock(mu_);
    auto it = proposals_.find(id);
    if (it == proposals_.end()) return Errorf(404, "提案不存在，或者已经处理过了");
    const Entry& found = it->second;
    if (!Human(caller.Source)) return Errorf(403, "提案只能由人确认");
    if (found.op->LocalOnly && !caller.Local) {
      return Errorf(403, "「{}」仅支持在本机确认", found.op->Title);
    }
    if (found.op->Level == Level::D && !ack) return Errorf(400, "这是危险操作，需要再确认一次");
    if (found.proposal.Consent && !consent) {
      return Errorf(400, "需要先勾选「{}」", found.proposal.Consent->Text);
    }
    e = std::move(it->second);
    proposals_.erase(it);
  }
  const ops::Proposal& p = e.proposal;
  // Expiry is judged after removal, so a lapsed proposal is used up and reported with 410.
  if (clock_.Now() > p.Expires) {
    return Void(p, std::string(kOutcomeExpired), Errorf(410, "提案已过期，请让 AI 重新提出"),
                caller);
  }

  Context run_ctx = ctx;
  // Previews again as the original AI caller; a Preview that now fails voids the proposal with
  // 409.
  if (e.op->Preview) {
    Result<std::optional<ops::Plan>> again = e.op->Preview(ctx, p.Caller, p.Args);
    if (!again) {
      return Void(p, std::string(kOutcomeInvalid),
                  Errorf(409, "提案作废：{}。请让 AI 重新预览", again.error().message()), caller);
    }
    Facts now_pre = *again ? (*again)->Pre : Facts{};
    std::vector<std::string> changed;
    // Together the loops name each fact that changed, vanished or appeared: a saved {a:1,b:2}
    // against {a:1,b:3,c:0} now gives b and c, sorted for the 409 message.
    for (const auto& [name, value] : p.Plan.Pre) {
      auto it = now_pre.find(name);
      if (it == now_pre.end() || it->second != value) changed.push_back(name);
    }
    for (const auto& [name, value] : now_pre) {
      if (p.Plan.Pre.count(name) == 0) changed.push_back(name);
    }
    if (!changed.empty()) {
      std::sort(changed.begin(), changed.end());
      return Void(
          p, std::string(kOutcomeInvalid),
          Errorf(409, "提案作废：预览之后{}变了，请让 AI 重新预览", util::Join(changed, "、")),
          caller);
    }
    if (!now_pre.empty()) run_ctx = WithConfirmedPre(ctx, std::move(now_pre));
  }

  std::string args = p.Args.text();
  // A ticked box becomes the consent argument set to true in the text the operation runs with.
  if (p.Consent) args = SetArg(args, p.Consent->Param, RawValue::Bool(true));
  // Runs as the AI caller, tagged with the proposal ID and the confirming actor; the callbacks see
  // the outcome before the run's output is returned.
  Output out = RunOp(run_ctx, *e.op, args, p.Caller, p.ID, caller.Actor);

  Resolution r;
  r.Proposal = p;
  r.Outcome = std::string(out.ok() ? kOutcomeDone : kOutcomeFailed);
  r.Result = out.value;
  r.Err = out.err;
  r.By = caller;
  Resolve(std::move(r));
  return out;
}

Status Registry::Reject(const Caller& caller, std::string_view id, std::string_view reason) {
  // The source is checked before the lookup, so here a non-human caller gets 403 even for an
  // unknown ID.
  if (!Human(caller.Source)) return Errorf(403, "提案只能由人处理");
  ops::Proposal p;
  {
    std::lock_guard lock(mu_);
    auto it = proposals_.find(id);
    if (it == proposals_.end()) return Errorf(404, "提案不存在，或者已经处理过了");
    p = std::move(it->second.proposal);
    proposals_.erase(it);
  }
  if (clock_.Now() > p.Expires) {
    return Void(p, std::string(kOutcomeExpired), Errorf(410, "提案已过期"), caller);
  }
  std::string why(util::TrimSpace(reason));
  // A reason of 250 characters after trimming keeps its first 200 plus an ellipsis.
  if (util::RuneCount(why) > 200) why = std::string(util::TruncateRunes(why, 200)) + "…";
  WriteRecord(p.Caller, {},
              RecordEntry{.op = p.Op,
                          .args = p.Args.text(),
                          .event = "reject",
                          .proposal = p.ID,
                          .approver = caller.Actor,
                          .reason = why},
              std::nullopt);
  Resolution r;
  r.Proposal = p;
  r.Outcome = std::string(kOutcomeRejected);
  r.Reason = why;
  r.By = caller;
  Resolve(std::move(r));
  return Ok();
}

th::Error Registry::Void(const ops::Proposal& p, const ops::Outcome& outcome, th::Error err,
                         const Caller& by) {
  WriteRecord(p.Caller, {},
              RecordEntry{.op = p.Op,
                          .args = p.Args.text(),
                          .event = "void",
                          .proposal = p.ID,
                          .approver = by.Actor},
              err);
  Resolution r;
  r.Proposal = p;
  r.Outcome = outcome;
  r.Err = err;
  r.By = by;
  Resolve(std::move(r));
  return err;
}

// Callbacks are copied under the lock and called outside it, so one may call back into the
// registry without deadlocking on mu_.
void Registry::Resolve(Resolution r) {
  std::vector<std::function<void(const Resolution&)>> callbacks;
  {
    std::lock_guard lock(mu_);
    callbacks = resolved_;
  }
  for (const auto& cb : callbacks) cb(r);
}

}  // namespace th::ops
