// The assistant turn: settle the open round, add the message, then ask the model and run
// its tool calls until it answers, a card waits for a person, a limit is reached, the
// user stops it or an error ends it. The tool round and its card decisions are in
// tool_round.cpp.

#include <utility>

#include "ai/client.h"
#include "ai/service.h"
#include "assistant/service.h"
#include "ops/error.h"
#include "ops/op.h"
#include "ops/registry.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::assistant {

namespace {

// Allocated once and never freed. fail tells these apart with err.Is, so request must return these
// very objects.
const th::Error& errRefusal() {
  static const th::Error* e = new th::Error("模型拒绝回答");
  return *e;
}
const th::Error& errEmpty() {
  static const th::Error* e = new th::Error("模型没有给出回复");
  return *e;
}

// Puts text on one line for a title: each run of whitespace runes, line breaks included, becomes
// one space, and leading and trailing runs are dropped. "  a\n\n b " → "a b".
std::string collapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = 1;
    // Decoding rune by rune lets multi-byte whitespace be found and keeps other characters whole;
    // n is the rune's byte length.
    util::DecodeRune(s, i, &r, &n);
    std::string_view piece = s.substr(i, n);
    if (util::TrimSpace(piece).empty()) {
      space = true;
    } else {
      if (space && !out.empty()) out += ' ';
      space = false;
      out.append(piece);
    }
    i += n;
  }
  return out;
}

}  // namespace

th::Status Service::Send(const ops::Caller& caller, std::string_view id, std::string_view textIn, bool attach) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  std::string text(util::TrimSpace(textIn));
  // The length is counted in runes, not bytes.
  if (util::RuneCount(text) > kMaxMessage) return ops::Errorf(400, "消息太长了（最多 2 万字）");
  TurnStart msg;
  if (attach) {
    std::lock_guard lock((*s)->mu);
    const auto& a = (*s)->attach;
    // The pack must exist and be younger than kPackTTL. Its text is copied out under the lock and
    // is sent after the typed text.
    if (!a || clock_.Now() - a->created > kPackTTL) {
      return ops::Errorf(409, "排错资料已经过期，请重新点「让 AI 分析」生成预览");
    }
    msg.sent = a->text;
    msg.attach = static_cast<int64_t>(util::RuneCount(a->text));
    // A message with only the pack gets kLead as its visible text.
    if (text.empty()) text = std::string(kLead);
  }
  if (text.empty()) return ops::Errorf(400, "消息是空的");
  msg.text = text;
  return startTurn(*s, caller, msg);
}

th::Status Service::Continue(const ops::Caller& caller, std::string_view id) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  return startTurn(*s, caller, std::nullopt);
}

th::Status Service::Stop(const ops::Caller& caller, std::string_view id) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  std::lock_guard lock((*s)->mu);
  // Stop only signals; the turn thread ends on its own and clears cancel. When no turn runs,
  // nothing happens.
  if ((*s)->cancel) (*s)->cancel->request_stop();
  return Ok();
}

th::Status Service::startTurn(const SessionPtr& s, const ops::Caller& caller, std::optional<TurnStart> msg) {
  // The AI service is asked before the session lock is taken; a quota refusal maps to 429.
  if (th::Status st = ai_->Begin("assistant"); !st) {
    return ops::Wrap(st.error().DetailOf<ai::QuotaError>() ? 429 : 400, st.error());
  }
  std::stop_token token;
  OrderedJson state;
  {
    std::lock_guard lock(s->mu);
    // Only one turn runs per session. busy is set below and cleared by runTurn or turnNotStarted.
    if (s->busy) return ops::Errorf(409, "上一条消息还在回复，等它说完或者先点停止");
    if (std::string stale = staleText(*s); !stale.empty()) return ops::Errorf(409, "{}", stale);
    // Continue needs something to continue: a conversation that needs a reply, or an open round
    // whose undecided cards have all expired or left the registry.
    if (!msg) {
      if (!s->Wait) {
        if (!s->conv.NeedsReply()) return ops::Errorf(409, "没有要继续的回复");
      } else {
        for (const auto& [pid, callID] : s->Wait->Props) {
          if (s->Wait->Results.count(callID)) continue;
          auto p = reg_.Proposal(pid);
          if (p && clock_.Now() < p->Expires) return ops::Errorf(409, "还有确认卡片没处理");
        }
      }
    }
    // A new message, or no open round, starts the counters from zero. Continuing a round restores
    // its counters, so the limits cover the round as a whole.
    bool fresh = msg.has_value() || !s->Wait;
    s->rounds = fresh ? 0 : s->Wait->Rounds;
    s->used = fresh ? 0 : s->Wait->Tools;
    s->busy = true;
    s->cancel = std::make_shared<std::stop_source>();
    token = s->cancel->get_token();
    state = stateLocked(*s);
  }
  s->hub.Publish(state);
  {
    std::lock_guard lock(turnsMu_);
    ++turns_;
  }
  th::Status started =
      util::StartDetached([self = shared_from_this(), s, caller, msg = std::move(msg), token] {
        self->runTurn(s, caller, msg, token, false);
      });
  if (!started) {
    turnNotStarted(s);
    return ops::Wrapf(503, started.error(), "没能开始回复：{}", started.error().message());
  }
  return Ok();
}

// Undoes startTurn's marking of the session and lowers turns_ through turnDone.
void Service::turnNotStarted(const SessionPtr& s) {
  OrderedJson state;
  {
    std::lock_guard lock(s->mu);
    s->busy = false;
    s->cancel.reset();
    state = stateLocked(*s);
  }
  s->hub.Publish(state);
  turnDone();
}

void Service::runTurn(SessionPtr s, ops::Caller caller, std::optional<TurnStart> msg, std::stop_token stop,
                      bool /*fresh*/) {
  // Any open round is closed first, then the message is added. Requests repeat while runCalls
  // reports a completed round.
  if (settle(s, caller) && (!msg || addUser(s, *msg))) {
    bool failed = false;
    bool first = msg.has_value();
    while (request(s, stop, first, &failed)) first = false;
  }
  // Always: the session is idle (or waiting) again. A round whose cards were all
  // decided while this turn still ran is resumed now, as the deciding person.
  OrderedJson state;
  std::optional<ops::Caller> resumeAs;
  std::stop_token next;
  {
    std::lock_guard lock(s->mu);
    // Runs after every turn, failed or not: busy is cleared and the file is written.
    s->busy = false;
    s->cancel.reset();
    s->Updated = clock_.Now();
    (void)writeLocked(*s);
    // The flag is cleared whether or not the resume happens.
    bool pending = std::exchange(s->resumePending, false);
    // A stop request leaves the decided round for 「继续」 rather than resuming it.
    if (pending && s->Wait && s->Wait->complete() && !stop.stop_requested()) {
      s->rounds = s->Wait->Rounds;
      s->used = s->Wait->Tools;
      s->busy = true;
      s->cancel = std::make_shared<std::stop_source>();
      next = s->cancel->get_token();
      resumeAs = s->decidedBy;
    }
    state = stateLocked(*s);
  }
  s->hub.Publish(state);
  if (resumeAs) {
    // The resumed turn runs on this same thread. Only the innermost call reaches turnDone, which
    // matches the one increment made when the thread started.
    runTurn(s, *resumeAs, std::nullopt, next, false);
    return;
  }
  turnDone();
}

// Before a new turn, every card without a result is rejected in the registry and recorded as
// "canceled" (still valid) or "expired". The round's results then go to the conversation. Returns
// false only if the conversation refuses them.
bool Service::settle(const SessionPtr& s, const ops::Caller& caller) {
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::lock_guard lock(s->mu);
    if (!s->Wait) return true;
    for (const auto& [pid, callID] : s->Wait->Props) {
      if (!s->Wait->Results.count(callID)) open.emplace_back(pid, callID);
    }
  }
  // Registry calls run without the session lock, so the lock is taken again for each card.
  for (const auto& [pid, callID] : open) {
    auto p = reg_.Proposal(pid);
    std::string outcome = p && clock_.Now() < p->Expires ? "canceled" : "expired";
    std::vector<OrderedJson> events;
    {
      std::lock_guard lock(s->mu);
      // A decision may have been filed, or the round closed, while the lock was free.
      if (!s->Wait || s->Wait->Results.count(callID)) continue;
      std::string text = outcomeText(redact_.get(), outcome, nullptr, "", "");
      s->Wait->Results[callID] = ai::ToolResult{callID, text, true};
      auto [item, tool] = s->card(pid);
      if (tool) {
        tool->Proposal->Outcome = outcome;
        // The card is credited to the caller who moved on.
        tool->Proposal->By = caller.Actor;
        tool->Proposal->Reason.clear();
        tool->Proposal->Error.clear();
        tool->Status = cardStatus(outcome);
        tool->Sent = text;
        events.push_back(ItemEvent(*item));
      }
    }
    s->hub.PublishAll(events);
    (void)reg_.Reject(caller, pid, "用户没有处理这张确认卡片，接着发了新消息");
  }
  std::vector<OrderedJson> events;
  bool ok = true;
  {
    std::lock_guard lock(s->mu);
    if (!s->Wait) return true;
    if (th::Status st = s->conv.AddToolResults(s->Wait->resultsInOrder()); !st) {
      Item& n = s->add("notice", clock_.Now());
      n.Level = "error";
      n.Text = "结果没能交给 AI：" + st.error().message();
      events.push_back(ItemEvent(n));
      ok = false;
    } else {
      s->Wait.reset();
      s->early.clear();
    }
    (void)writeLocked(*s);
  }
  s->hub.PublishAll(events);
  return ok;
}

bool Service::addUser(const SessionPtr& s, const TurnStart& msg) {
  // The model gets the redacted text; the timeline item keeps what the user typed.
  std::string masked = redact_->Text(msg.text);
  std::string sent = masked;
  // The diagnostic pack goes only into the text sent to the model, after a blank line.
  if (!msg.sent.empty()) sent += "\n\n" + msg.sent;
  std::vector<OrderedJson> events;
  bool ok = true;
  {
    std::lock_guard lock(s->mu);
    if (th::Status st = s->conv.AddUser(sent); !st) {
      Item& n = s->add("notice", clock_.Now());
      n.Level = "error";
      n.Text = "发不出去：" + st.error().message();
      events.push_back(ItemEvent(n));
      ok = false;
    } else {
      Item& u = s->add("user", clock_.Now());
      u.Text = msg.text;
      if (sent != msg.text) u.Sent = sent;
      u.Masked = masked != msg.text;
      u.Attach = msg.attach;
      // A pack is sent once: it is dropped as soon as a message carries it.
      if (msg.attach > 0) s->attach.reset();
      constexpr std::string_view kTitle = "新会话";
      // The title is replaced only while it is still the default or a variant of it, so a title
      // set once stays.
      if (s->Title == kTitle || s->Title.starts_with(std::string(kTitle) + " · ")) {
        if (msg.attach > 0 && !s->Inst.empty()) {
          s->Title = "分析「" + s->Inst + "」的问题";
        } else {
          std::string t = collapseSpace(msg.text);
          // The title keeps at most 30 runes: a 40-rune message gives its first 30 plus "…", and
          // 30 runes or fewer stay whole.
          std::string_view cut = util::TruncateRunes(t, 30);
          s->Title = cut.size() < t.size() ? std::string(cut) + "…" : t;
        }
      }
      events.push_back(ItemEvent(u));
    }
    (void)writeLocked(*s);
  }
  s->hub.PublishAll(events);
  return ok;
}

// One model request. Returns true only when the reply's tool round completed and the model must be
// asked again.
bool Service::request(const SessionPtr& s, std::stop_token stop, bool /*firstWithMessage*/, bool* failed) {
  {
    std::lock_guard lock(s->mu);
    // kMaxRequests bounds the requests of a turn, counted by s->rounds.
    if (s->rounds >= kMaxRequests) {
      Item& n = s->add("notice", clock_.Now());
      n.Level = "warn";
      n.Text = "这一轮请求 AI 的次数到上限了，先停在这里。可以点「继续回复」，或者换个问法。";
      s->hub.Publish(ItemEvent(n));  // a notice goes out at once
      return false;
    }
    ++s->rounds;
  }
  auto client = [&]() -> Result<std::shared_ptr<ai::Client>> {
    // Begin is asked again for each request, so a quota reached mid-turn ends the turn here.
    if (th::Status st = ai_->Begin("assistant"); !st) return st.error();
    return ai_->Client(true);
  }();
  if (!client) {
    *failed = true;
    fail(s, "", client.error(), stop.stop_requested(), true);
    return false;
  }
  std::string itemID;
  ai::Conversation conv;
  OrderedJson started;
  {
    std::lock_guard lock(s->mu);
    Item& it = s->add("assistant", clock_.Now());
    itemID = it.ID;
    conv = s->conv;  // the provider call works on a copy; no lock is held during it
    started = ItemEvent(it);
  }
  s->hub.Publish(started);
  // Streamed text is added to the item as it comes and forwarded as "delta" events; the final
  // reply text replaces it once the request ends.
  auto onEvent = [&](const ai::Event& e) {
    if (e.Type == "text") {
      {
        std::lock_guard lock(s->mu);
        if (Item* it = s->find(itemID)) it->Text += e.Text;
      }
      s->hub.Publish(OrderedJson{{"type", "delta"}, {"id", itemID}, {"text", e.Text}});
    } else if (e.Type == "retry") {
      s->hub.Publish(OrderedJson{{"type", "retry"}, {"attempt", e.Attempt}, {"err", redact_->Text(e.Err)}});
    } else if (e.Type == "reasoning") {
      s->hub.Publish(OrderedJson{{"type", "thinking"}, {"id", itemID}});
    } else if (e.Type == "tool_start" && e.Tool) {
      s->hub.Publish(OrderedJson{{"type", "tool_start"}, {"id", itemID}, {"name", e.Tool->Name}});
    }
  };
  // The request runs with no lock held; Stop cancels it through `stop`.
  ai::Outcome out = (*client)->Chat(stop, conv, onEvent);
  // Cost is recorded even for a failed request, with a null result.
  std::optional<ai::Cost> cost = ai_->Record("assistant", out.result ? &*out.result : nullptr);
  std::optional<th::Error> err;
  std::vector<OrderedJson> events;
  ai::Result result;
  {
    std::lock_guard lock(s->mu);
    // The copy, as Chat left it, replaces the session's conversation before the outcome is judged;
    // fail then undoes the user message on it when needed.
    s->conv = std::move(conv);
    Item* it = s->find(itemID);
    if (out.result && it) {
      it->Usage = out.result->Usage;
      it->Cost = cost;
      it->Model = out.result->Model;
      // Once a prompt passes kLongPrompt the session stays marked Long.
      if (out.result->Usage.Prompt() > kLongPrompt) s->Long = true;
    }
    if (!out.ok()) {
      err = *out.err;
    } else if (!out.result) {
      err = errEmpty();
    } else if (out.result->Stop == "refusal") {
      err = errRefusal();
    } else if (!s->conv.AddResult(*out.result)) {
      err = errEmpty();
    }
    if (!err) {
      result = *out.result;
      if (it) it->Text = result.Text;
      if (it) events.push_back(ItemEvent(*it));
      // Truncation gets a notice only when no calls came; calls in a truncated reply are skipped
      // by runCalls instead.
      if (result.Stop == "max_tokens" && result.ToolCalls.empty()) {
        Item& n = s->add("notice", clock_.Now());
        n.Level = "warn";
        n.Text = "回复太长，到了输出上限，后面的被截断了";
        events.push_back(ItemEvent(n));
      }
      (void)writeLocked(*s);
    }
  }
  if (err) {
    *failed = true;
    fail(s, itemID, *err, stop.stop_requested(), true);
    return false;
  }
  s->hub.PublishAll(events);
  if (result.ToolCalls.empty()) return false;
  return runCalls(s, stop, itemID, result);
}

// Keeps the request's item as partial when it already shows something, removes it otherwise,
// withdraws the user message if the conversation took it back, then adds a notice and saves.
void Service::fail(const SessionPtr& s, const std::string& itemID, const th::Error& err, bool stopped, bool) {
  std::vector<OrderedJson> events;
  {
    std::lock_guard lock(s->mu);
    if (Item* it = itemID.empty() ? nullptr : s->find(itemID)) {
      if (!it->Text.empty() || !it->Tools.empty()) {
        it->Partial = true;
        events.push_back(ItemEvent(*it));
      } else {
        std::erase_if(s->Items, [&](const Item& x) { return x.ID == itemID; });
        events.push_back(OrderedJson{{"type", "remove"}, {"id", itemID}});
      }
    }
    // When the conversation takes back its last user message, the latest user item not yet
    // withdrawn is marked to match.
    if (s->conv.UndoUser()) {
      for (auto it = s->Items.rbegin(); it != s->Items.rend(); ++it) {
        if (it->Kind == "user" && !it->Withdrawn) {
          it->Withdrawn = true;
          events.push_back(ItemEvent(*it));
          break;
        }
      }
    }
    std::string level = "error", text;
    // A stop outranks every kind of error and is shown as info.
    if (stopped) {
      level = "info";
      text = "已停止";
    } else if (err.DetailOf<ai::QuotaError>() || err.Is(ai::ErrDisabled)) {
      text = err.message();
    } else if (err.Is(errRefusal())) {
      text = "模型拒绝回答这个问题。可以换个说法再问，或者开一个新会话。";
    } else if (err.Is(errEmpty())) {
      text = "模型没有给出回复。可以换个说法再问一次。";
    } else {
      text = "请求 AI 失败：" + redact_->Text(err.message());
    }
    Item& n = s->add("notice", clock_.Now());
    n.Level = level;
    n.Text = text;
    events.push_back(ItemEvent(n));
    (void)writeLocked(*s);
  }
  s->hub.PublishAll(events);
}

}  // namespace th::assistant
