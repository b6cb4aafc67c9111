// What the MCP server remembers of the proposals its clients made: the text of a new
// proposal, the outcome texts, the status tool that waits for a decision and the list
// of the last hour. Records live in memory only, for an hour.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "assistant/redact.h"
#include "assistant/service.h"
#include "mcp/service.h"
#include "ops/plan.h"
#include "ops/raw_json.h"
#include "ops/registry.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::mcp {

namespace {

using namespace std::chrono_literals;

// Records are kept this long from creation. Only track prunes older ones, and listText leaves them
// out.
constexpr auto kKeep = 1h;
constexpr char kExpiredText[] = "在有效期内没有被确认，已经过期，没有执行。需要的话可以重新提出。";

// Picks the text the outside client gets for a resolution, by outcome. The error and the reason
// pass through the redactor, and an outcome not matched here gets a generic not-executed text.
std::string OutcomeText(const assistant::Redactor* redact, const ops::Resolution& r) {
  const std::string err = r.Err ? assistant::Text(redact, r.Err->message()) : std::string();
  const std::string& o = r.Outcome;
  if (o == ops::kOutcomeDone) {
    return "用户确认了，已经执行。结果：\n" + assistant::FormatResult(redact, r.Result);
  }
  if (o == ops::kOutcomeFailed) return "用户确认了，但执行失败：" + err;
  if (o == ops::kOutcomeExpired) return kExpiredText;
  if (o == ops::kOutcomeInvalid) {
    return "作废了，没有执行（" + err + "）。请先重新查看最新的情况，再决定要不要重新提出。";
  }
  if (o == ops::kOutcomeRejected) {
    std::string text = "用户拒绝了，没有执行。";
    if (!r.Reason.empty()) text += "用户说：" + assistant::Text(redact, r.Reason);
    return text;
  }
  return "没有执行。";
}

// A record without an outcome is labelled expired as soon as `expired` is true, even before the
// registry reports the expiry.
std::string StateLabel(const std::string& outcome, bool expired) {
  if (outcome == ops::kOutcomeDone) return "已确认并执行";
  if (outcome == ops::kOutcomeFailed) return "确认了但执行失败";
  if (outcome == ops::kOutcomeRejected) return "被拒绝";
  if (outcome == ops::kOutcomeExpired) return "已过期";
  if (outcome == ops::kOutcomeInvalid) return "已作废";
  return expired ? "已过期" : "等用户确认";
}

}  // namespace

// Plan lines are added only when the plan has a summary or changes, the same empty-plan test as
// ToPendingItem. Every plan text goes through the redactor, followed by the validity window and
// how to ask for the result.
std::string Service::proposalText(const ops::Proposal& p) const {
  const assistant::Redactor* r = redact_.get();
  std::string out = fmt::format("已生成提案 {}，还没有执行。\n", p.ID);
  if (!p.Plan.Summary.empty() || !p.Plan.Changes.empty()) {
    out += "要做的事：" + assistant::Text(r, p.Plan.Summary) + "\n";
    for (const ops::Change& c : p.Plan.Changes) {
      if (!c.Before.empty()) {
        out += fmt::format("改动：{} 从 {} 改成 {}\n", assistant::Text(r, c.What),
                           assistant::Text(r, c.Before), assistant::Text(r, c.After));
      } else {
        out += fmt::format("改动：{} 设成 {}\n", assistant::Text(r, c.What), assistant::Text(r, c.After));
      }
    }
    if (!p.Plan.Warning.empty()) out += "警告：" + assistant::Text(r, p.Plan.Warning) + "\n";
    if (!p.Plan.Diff.empty()) out += "文本文件的逐行对比显示在确认卡片上。\n";
  }
  if (p.Level == ops::Level::D) out += "这是危险操作，用户确认时还要再勾选一次。\n";
  if (p.Consent) out += fmt::format("确认时要用户本人勾选「{}」，你不能替用户同意。\n", p.Consent->Text);
  // The validity is given in whole minutes, rounded. For example, 940 s between creation and
  // expiry gives 940/60 = 15.67, printed as 16.
  const auto minutes = std::lround(std::chrono::duration<double>(p.Expires - p.Created).count() / 60);
  out += fmt::format(
      "要用户在 Tarnhold 的界面上确认：标题栏右上角「AI 助手」里会出现这张确认卡片。提案 {} 分钟内有效，"
      "过期或被拒绝就不会执行。\n",
      minutes);
  out += fmt::format("请告诉用户去 Tarnhold 里确认，之后用 {}（id 填 {}）查结果；没收到执行结果之前，"
                     "不要说已经改好了。",
                     "proposal_status", p.ID);
  return out;
}

void Service::track(const ops::Proposal& p) {
  const util::SysTime now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    // Old records are dropped only here, each time a new proposal is tracked.
    std::erase_if(props_, [&](const auto& kv) { return now - kv.second.created > kKeep; });
    // A quick decision may have been recorded first; its outcome stays.
    props_.try_emplace(p.ID, record{.id = p.ID, .op = p.Op, .title = p.Title,
                                    .actor = p.Caller.Actor, .level = p.Level,
                                    .created = p.Created, .expires = p.Expires, .seq = ++seq_});
  }
  publish();
  // Once more after the expiry, so that subscribers read the list without it.
  if (p.Expires > now) {
    // The extra half second makes the second publish land after the expiry instant rather than at
    // it.
    auto wait = p.Expires - now + 500ms;
    // The weak pointer keeps the sleeping thread from holding the service alive. If the service is
    // gone when it wakes, nothing is published.
    std::weak_ptr<Service> weak = weak_from_this();
    // Without a thread the list goes out without it at the next change instead.
    (void)util::StartDetached([weak, wait] {
      std::this_thread::sleep_for(wait);
      if (auto self = weak.lock()) self->publish();
    });
  }
}

void Service::onResolve(const ops::Resolution& r) {
  // Resolutions of proposals that have no id or did not come from MCP are ignored.
  if (r.Proposal.ID.empty() || r.Proposal.Caller.Source != ops::kSourceMCP) return;
  const std::string text = OutcomeText(redact_.get(), r);
  const util::SysTime now = clock_->Now();
  {
    std::lock_guard lock(mu_);
    auto it = props_.find(r.Proposal.ID);
    // The resolution can arrive before track stored the record. The record is then made here with
    // seq 0, which sorts it after every tracked one in the list.
    if (it == props_.end()) {
      const ops::Proposal& p = r.Proposal;
      it = props_.emplace(p.ID, record{.id = p.ID, .op = p.Op, .title = p.Title,
                                       .actor = p.Caller.Actor, .level = p.Level,
                                       .created = p.Created, .expires = p.Expires})
               .first;
    }
    it->second.outcome = r.Outcome;
    it->second.text = text;
    it->second.done = now;
    // The generation bump wakes every statusTool waiter, and each one then rechecks its own id.
    ++resolvedGen_;
  }
  resolvedCv_.notify_all();
  publish();
}

// Returns the text and whether it is an error. With no id it lists recent proposals; with an id it
// waits up to `wait` seconds for an outcome, the expiry or cancellation.
std::pair<std::string, bool> Service::statusTool(std::stop_token stop, const ops::RawValue& args) {
  const char* kBadArgs = "参数不对：应为 {\"id\": \"p_…\", \"wait\": 秒数}";
  if (!args.is_object()) return {kBadArgs, true};
  std::string id;
  double wait = 0;
  // A missing or null id or wait counts as absent. The id is trimmed, so an all-blank id also
  // gives the list.
  if (const ops::RawValue* v = args.Find("id"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) return {kBadArgs, true};
    id = std::string(util::TrimSpace(v->text));
  }
  if (const ops::RawValue* v = args.Find("wait"); v != nullptr && !v->is_null()) {
    if (v->kind != ops::RawValue::Kind::kNumber) return {kBadArgs, true};
    char* end = nullptr;
    // The number's raw text is parsed with strtod. Unreadable text, NaN or infinity is refused
    // before the 0 to 30 range check.
    wait = std::strtod(v->text.c_str(), &end);
    if (end == v->text.c_str() || !std::isfinite(wait)) return {kBadArgs, true};
    if (wait < 0 || wait > 30) return {"参数 wait 应在 0 到 30 之间", true};
  }
  if (id.empty()) return {listText(), false};

  // The wait is measured on the steady clock; expiry is judged by the service clock.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(wait));
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = props_.find(id);
    if (it == props_.end()) {
      return {"没有这个提案：编号不对、超过一小时了，或者 Tarnhold 重启过（重启后没处理的提案都作废了）。", true};
    }
    const record rec = it->second;
    if (!rec.outcome.empty()) return {fmt::format("提案 {}（{}）：{}", rec.id, rec.title, rec.text), false};
    const util::SysTime now = clock_->Now();
    // Expiry is checked before the deadline, so with wait 0 an expired proposal still reports as
    // expired rather than as waiting.
    if (now >= rec.expires) {
      return {fmt::format("提案 {}（{}）：{}", rec.id, rec.title, kExpiredText), false};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The seconds left are truncated: 89.7 s left prints 89.
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(rec.expires - now).count();
      return {fmt::format("提案 {}（{}）还在等用户在 Tarnhold 里确认，大约 {} 秒后过期。", rec.id, rec.title,
                          left),
              false};
    }
    // Any resolution changes the generation, not only this proposal's, and ends the wait; the loop
    // then looks the id up again.
    const uint64_t gen = resolvedGen_;
    // The wait releases mu_ while sleeping. It returns on a new generation, the deadline, or a
    // stop request on `stop`; a timeout loops back to the checks above.
    resolvedCv_.wait_until(lock, stop, deadline, [&] { return resolvedGen_ != gen; });
    if (stop.stop_requested()) return {"请求被取消了。", true};
  }
}

// Copies the recent records under the lock and formats the list outside it.
std::string Service::listText() const {
  const util::SysTime now = clock_->Now();
  std::vector<record> recent;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, rec] : props_) {
      if (now - rec.created <= kKeep) recent.push_back(rec);
    }
  }
  if (recent.empty()) return "最近一小时没有经 MCP 提出的提案。";
  // Newest first by seq. Records made at resolution have seq 0 and keep the map's id order among
  // themselves, since the sort is stable.
  std::stable_sort(recent.begin(), recent.end(),
                   [](const record& a, const record& b) { return a.seq > b.seq; });
  // Only the 20 newest are listed.
  if (recent.size() > 20) recent.resize(20);
  std::string out = "最近的提案（新的在前）：";
  for (const record& r : recent) {
    out += fmt::format("\n- {} {}：{}", r.id, r.title, StateLabel(r.outcome, now >= r.expires));
  }
  return out + "\n要看某一个的详情和执行结果，用 id 再查一次。";
}

}  // namespace th::mcp
