// One tool round of an assistant turn: the model's calls run through the registry, each
// within the turn's limits, and a call that needs a person leaves a confirmation card.
// The round stays open until every card is decided (onResolve), then the turn goes on.

#include <fmt/format.h>

#include <utility>

#include "ai/client.h"
#include "ai/service.h"
#include "assistant/service.h"
#include "ops/error.h"
#include "ops/op.h"
#include "ops/registry.h"
#include "util/log.h"
#include "util/thread_start.h"

namespace th::assistant {

// The round is opened (Wait set) before any call runs, so a decision that arrives mid-round either
// finds its card through Props or is parked in `early`. Each call takes the lock for short steps
// and never holds it while the operation runs. Returns true only when every call has a result and
// those results were added to the conversation, which tells the turn loop to ask the model again.
bool Service::runCalls(const SessionPtr& s, std::stop_token stop, const std::string& itemID, const ai::Result& r) {
  ops::Caller as;
  {
    std::lock_guard lock(s->mu);
    // This replaces any previous round. Its counters stay 0 until the end of this method sets
    // them.
    s->Wait = assistant::Wait{itemID, r.ToolCalls, {}, {}, 0, 0};
    as = toolCaller(*s);
  }
  for (const ai::ToolCall& call : r.ToolCalls) {
    std::shared_ptr<const ops::Op> op;
    std::string opName;
    std::vector<OrderedJson> events;
    {
      std::lock_guard lock(s->mu);
      // Calls resolve through the session's own tool map; a name outside it gets no operation and
      // ends as an error.
      auto m = s->Tools.find(call.Name);
      if (m != s->Tools.end()) {
        opName = m->second;
        op = reg_.Op(opName);
      }
      // The running entry is published before the call runs, so the page can show it while it
      // works.
      if (Item* it = s->find(itemID)) {
        ToolItem t;
        t.ID = call.ID;
        t.Name = call.Name;
        t.Args = call.Args;
        if (op) {
          t.Op = op->Name;
          t.Title = op->Title;
          t.Level = ops::String(op->Level);
        }
        t.Status = "running";
        it->Tools.push_back(std::move(t));
        events.push_back(ItemEvent(*it));
      }
    }
    s->hub.PublishAll(events);
    events.clear();

    std::string status, text;
    std::optional<ops::Proposal> card;
    bool run = false;
    // When the reply was cut at the output limit, every call of the round is skipped, since its
    // arguments may be incomplete.
    if (r.Stop == "max_tokens") {
      status = "skipped";
      text = "回复到了输出上限被截断，这次调用的参数可能不完整，没有执行。";
    } else if (!call.Bad.empty()) {
      status = "error";
      text = "参数格式不对（" + call.Bad + "），没有执行。请重新调用。";
    } else if (!op) {
      status = "error";
      text = "没有这个工具：" + call.Name;
    } else {
      std::lock_guard lock(s->mu);
      // s->used counts calls over the whole turn: it is reset only when a turn starts fresh, and
      // restored from the round when one resumes.
      if (s->used >= kMaxCalls) {
        status = "skipped";
        text = fmt::format("这一轮已经调用了 {} 次工具，到上限了，没有执行。请根据已经拿到的信息回答；需要的话请用户让你继续。",
                           kMaxCalls);
      } else {
        ++s->used;
        run = true;
      }
    }
    if (run) {
      // An operation that needs a person returns a proposal instead of a value.
      ops::DoResult dr = reg_.Do(ops::Context{stop, nullptr}, opName, call.Args, as);
      if (dr.proposal) {
        status = "pending";
        card = std::move(dr.proposal);
        if (afterFile_) afterFile_(card->ID);
      } else if (!dr.ok()) {
        status = "error";
        // Error text is redacted before the page or the model sees it.
        text = "执行失败：" + redact_->Text(dr.err->message());
      } else {
        status = "done";
        text = FormatResult(redact_.get(), dr.value);
      }
    }
    {
      std::lock_guard lock(s->mu);
      ToolItem* t = s->tool(itemID, call.ID);
      if (t) {
        t->Status = status;
        if (status == "error" || status == "skipped") t->Error = text;
      }
      // Nothing is filed in the round once it is no longer open.
      if (s->Wait) {
        if (card) {
          if (t) {
            ProposalView pv;
            pv.ID = card->ID;
            pv.Op = card->Op;
            pv.Title = card->Title;
            pv.Level = ops::String(card->Level);
            pv.Args = card->Args.text();
            OrderedJson plan;
            ops::to_json(plan, card->Plan);
            pv.Plan = plan;
            if (card->Consent) ops::to_json(pv.Consent, *card->Consent);
            pv.Expires = card->Expires;
            t->Proposal = std::move(pv);
          }
          // Props links the card to its call, so decideLocked can file the decision under the
          // call's id.
          s->Wait->Props[card->ID] = call.ID;
          // A decision that arrived before the card was recorded was parked by onResolve; it is
          // applied now that Props knows the card.
          auto early = s->early.find(card->ID);
          if (early != s->early.end()) {
            ops::Resolution res = early->second;
            s->early.erase(early);
            (void)decideLocked(*s, res);
          }
        } else {
          // Every status other than "done" reaches the model as an error result; the same text is
          // stored as the entry's Sent.
          s->Wait->Results[call.ID] = ai::ToolResult{call.ID, text, status != "done"};
          if (t) t->Sent = text;
        }
      }
      if (Item* it = s->find(itemID)) events.push_back(ItemEvent(*it));
    }
    s->hub.PublishAll(events);
  }
  std::vector<OrderedJson> events;
  bool goOn = false;
  {
    std::lock_guard lock(s->mu);
    if (!s->Wait) return false;
    // The turn's counters are saved in the round, so a turn that resumes it continues from the
    // same limits.
    s->Wait->Tools = s->used;
    s->Wait->Rounds = s->rounds;
    // A card is still open: the round is saved and the turn ends here, and onResolve resumes it
    // once the last card is decided.
    if (!s->Wait->complete()) {
      (void)writeLocked(*s);
      return false;
    }
    // If the conversation refuses the results, the round stays open with them, and a notice says
    // why.
    if (th::Status st = s->conv.AddToolResults(s->Wait->resultsInOrder()); !st) {
      Item& n = s->add("notice", clock_.Now());
      n.Level = "error";
      n.Text = "结果没能交给 AI：" + st.error().message();
      events.push_back(ItemEvent(n));
    } else {
      s->Wait.reset();
      // Parked decisions belong only to the round that just closed.
      s->early.clear();
      goOn = true;
    }
    (void)writeLocked(*s);
  }
  s->hub.PublishAll(events);
  return goOn;
}

// The caller holds s.mu. Returns nothing when no round is open, the card is unknown, or its call
// already has a result, so a second decision for the same card changes nothing.
std::optional<OrderedJson> Service::decideLocked(Session& s, const ops::Resolution& r) {
  if (!s.Wait) return std::nullopt;
  auto p = s.Wait->Props.find(r.Proposal.ID);
  if (p == s.Wait->Props.end() || s.Wait->Results.count(p->second)) return std::nullopt;
  std::string errText = r.Err ? redact_->Text(r.Err->message()) : "";
  std::string text = outcomeText(redact_.get(), r.Outcome, r.Result, errText, r.Reason);
  // The result is filed before the card entry is looked up, so the round can complete even when
  // the entry is missing.
  s.Wait->Results[p->second] = ai::ToolResult{p->second, text, r.Outcome != "done"};
  auto [item, tool] = s.card(r.Proposal.ID);
  if (!tool) return std::nullopt;
  tool->Proposal->Outcome = r.Outcome;
  tool->Proposal->Reason = r.Reason;
  tool->Proposal->By = r.By.Actor;
  tool->Proposal->Error = errText;
  tool->Status = cardStatus(r.Outcome);
  tool->Sent = text;
  // Only a human decider is remembered; that caller is who a resumed turn runs as.
  if (ops::Human(r.By.Source)) s.decidedBy = r.By;
  s.Updated = clock_.Now();
  (void)writeLocked(s);
  return ItemEvent(*item);
}

void Service::onResolve(const ops::Resolution& r) {
  if (r.Proposal.Caller.Source != ops::kSourceAssistant) return;
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(r.Proposal.Caller.Session);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  std::optional<OrderedJson> event;
  OrderedJson state;
  std::stop_token token;
  ops::Caller resumeAs;
  bool resume = false;
  {
    std::lock_guard lock(s->mu);
    bool known = s->Wait && s->Wait->Props.count(r.Proposal.ID);
    if (!known) {
      // A decision that beat its card: kept until the card is recorded.
      if (s->busy || s->Wait) s->early[r.Proposal.ID] = r;
      return;
    }
    event = decideLocked(*s, r);
    // While a turn runs, its end (runTurn) picks up the completed round through resumePending.
    if (event && s->busy && s->Wait && s->Wait->complete()) s->resumePending = true;
    // When idle, this thread starts the resumed turn itself, with the counters taken back from the
    // round.
    if (event && !s->busy && s->Wait && s->Wait->complete()) {
      resume = true;
      s->rounds = s->Wait->Rounds;
      s->used = s->Wait->Tools;
      s->busy = true;
      s->cancel = std::make_shared<std::stop_source>();
      token = s->cancel->get_token();
      // When the decider is not human, the resumed turn runs as a local UI caller.
      resumeAs = ops::Human(r.By.Source) ? r.By : ops::Caller{"ui", "本机", "", true};
      state = stateLocked(*s);
    }
  }
  // Events are published outside the session lock.
  if (event) s->hub.Publish(*event);
  if (!resume) return;
  s->hub.Publish(state);
  {
    std::lock_guard lock(turnsMu_);
    // turns_ is raised before the thread starts; turnNotStarted calls turnDone to lower it again
    // when the start fails.
    ++turns_;
  }
  th::Status started = util::StartDetached([self = shared_from_this(), s, resumeAs, token] {
    self->runTurn(s, resumeAs, std::nullopt, token, false);
  });
  if (!started) {
    // The decided round waits: 「继续」 picks it up once the system gives threads again.
    util::Logf("AI 助手没能接着回复：{}", started.error().message());
    turnNotStarted(s);
  }
}

}  // namespace th::assistant
