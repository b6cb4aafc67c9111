/*
 * Handles the session side of the assistant: access checks, listing, creating, reading, deleting
 * and pruning sessions, the JSON views for the page, loading session files at start-up and waiting
 * for turns at shutdown. Every public call passes access, and visible adds the rule that a LAN
 * device cannot see a session made on this computer. mu_ is held only to read or change the
 * session map. Work on one session takes that session's own lock after mu_ is released, and
 * registry calls and file removal run with no lock held.
 */
#include "assistant/service.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <sstream>

#include "ai/client.h"
#include "ai/service.h"
#include "assistant/tools.h"
#include "ops/error.h"
#include "ops/registry.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::assistant {

namespace {

constexpr std::string_view kNotHuman = "只有人能用助手";
constexpr std::string_view kLANOff = "主机关闭了「局域网可用 AI 助手」，局域网登录的设备不能用助手";
constexpr std::string_view kNoSession = "会话不存在，可能已经被删掉了";
constexpr std::string_view kExpiredText = "提案在有效期内没有被确认，已经过期，没有执行。需要的话可以重新提出。";
constexpr std::string_view kTitle = "新会话";

bool validID(std::string_view id) {
  // The whole stem must match: "s_" and then exactly 12 lowercase hex digits, so a name with
  // uppercase digits or any extra character is skipped by load. The RE2 is built once and never
  // deleted.
  static const RE2* re = new RE2("s_[0-9a-f]{12}");
  return RE2::FullMatch(re2::StringPiece(id.data(), id.size()), *re);
}

}  // namespace

// A missing redactor becomes an empty Redactor, whose fields are all empty and whose Secrets
// function is unset.
Service::Service(Options o)
    : reg_(*o.reg),
      ai_(std::move(o.ai)),
      dir_(std::move(o.dir)),
      redact_(o.redact ? std::move(o.redact) : std::make_shared<const Redactor>()),
      clock_(o.clock ? *o.clock : util::WallClock()),
      afterFile_(std::move(o.afterFile)) {}

Service::~Service() = default;

std::shared_ptr<Service> Service::New(Options o) {
  std::shared_ptr<Service> svc(new Service(std::move(o)));
  // Sessions are loaded before the resolve callback is registered. The callback holds only a weak
  // pointer, so the registry does not keep the service alive, and a resolution that arrives after
  // the service is gone is dropped.
  svc->load();
  std::weak_ptr<Service> weak = svc;
  svc->reg_.OnResolve([weak](const ops::Resolution& r) {
    if (auto s = weak.lock()) s->onResolve(r);
  });
  return svc;
}

th::Status Service::access(const ops::Caller& caller) {
  if (!ops::Human(caller.Source)) return ops::Errorf(403, "{}", kNotHuman);
  if (!caller.Local && !ai_->LANAssistant()) return ops::Errorf(403, "{}", kLANOff);
  return Ok();
}

Result<Service::SessionPtr> Service::visible(const ops::Caller& caller, std::string_view id) {
  // Access is checked before the map lock is taken. The shared pointer that is returned lets the
  // caller lock the session itself after mu_ is released.
  if (th::Status st = access(caller); !st) return st.error();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  // A LAN device is told a host session does not exist, not that it is forbidden.
  if (it == sessions_.end() || (!caller.Local && it->second->Origin.Local)) {
    return ops::Errorf(404, "{}", kNoSession);
  }
  return it->second;
}

// An empty string means the session can go on. A change of preset, protocol or base URL makes any
// session stale; a model change does so only under the Anthropic protocol.
std::string Service::staleText(const Session& s) {
  if (!ai_->Enabled()) return "AI 已停用";
  ai::Current cur = ai_->Current();
  if (cur.preset != s.AI.preset || cur.protocol != s.AI.protocol || cur.baseUrl != s.AI.baseUrl) {
    return "AI 的服务商或接口地址改过了，这个会话不能接着用，请开新会话";
  }
  if (cur.protocol == ai::kAnthropic && cur.model != s.AI.model) {
    return "Claude 的模型换过了，这个会话不能接着用，请开新会话";
  }
  return "";
}

OrderedJson Service::quota() {
  auto [totals, limit] = ai_->Usage("assistant");
  return OrderedJson{{"used", totals.Tokens}, {"limit", limit}};
}

OrderedJson Service::Status(const ops::Caller& caller) {
  bool enabled = ai_->Enabled();
  bool lan = ai_->LANAssistant();
  OrderedJson j;
  j["enabled"] = enabled;
  j["allowed"] = enabled && (caller.Local || lan);
  j["local"] = caller.Local;
  j["lan"] = lan;
  std::string missing = ai_->View().missing;
  if (!missing.empty()) j["missing"] = missing;
  if (enabled) {
    ai::Current cur = ai_->Current();
    if (!cur.preset.empty()) j["preset"] = cur.preset;
    if (!cur.model.empty()) j["model"] = cur.model;
  }
  j["quota"] = quota();
  return j;
}

// A card still waits on a person while it is undecided and its proposal has not expired.
// A round whose cards all expired (or were voided by a restart) waits on nobody: it is
// continued like an unfinished reply, the cards answered as expired.
bool Service::cardsOpenLocked(Session& s) {
  if (!s.Wait) return false;
  // A card whose call already has a result is decided. A proposal the registry no longer returns
  // counts as closed, like an expired one.
  for (const auto& [pid, callID] : s.Wait->Props) {
    if (s.Wait->Results.count(callID)) continue;
    auto p = reg_.Proposal(pid);
    if (p && clock_.Now() < p->Expires) return true;
  }
  return false;
}

bool Service::needReplyLocked(Session& s) {
  if (s.busy) return false;
  // A busy session never needs a reply. With a round pending, a reply is needed once no card is
  // open; otherwise the conversation decides.
  return s.Wait ? !cardsOpenLocked(s) : s.conv.NeedsReply();
}

OrderedJson Service::stateLocked(Session& s) {
  std::string stale = staleText(s);
  OrderedJson j;
  j["type"] = "state";
  j["busy"] = s.busy;
  j["waiting"] = cardsOpenLocked(s);
  j["needReply"] = needReplyLocked(s);
  j["stale"] = stale;
  j["long"] = s.Long;
  j["attach"] = s.attach ? static_cast<int64_t>(util::RuneCount(s.attach->text)) : 0;
  j["title"] = s.Title;
  j["quota"] = quota();
  return j;
}

OrderedJson Service::viewLocked(Session& s) {
  ai::Current cur = ai_->Current();
  std::string stale = staleText(s);
  OrderedJson j;
  j["id"] = s.ID;
  j["title"] = s.Title;
  if (!s.Inst.empty()) j["inst"] = s.Inst;
  j["created"] = util::FormatRFC3339Nano(s.Created);
  j["updated"] = util::FormatRFC3339Nano(s.Updated);
  j["origin"] = s.Origin.Local ? "local" : "lan";
  j["actor"] = s.Origin.Actor;
  // The model configured now is shown when set; otherwise the one recorded when the session was
  // made.
  j["model"] = cur.model.empty() ? s.AI.model : cur.model;
  j["preset"] = s.AI.preset;
  OrderedJson items = OrderedJson::array();
  for (const Item& it : s.Items) items.push_back(ItemJSON(it, false));
  j["items"] = std::move(items);
  j["busy"] = s.busy;
  j["waiting"] = cardsOpenLocked(s);
  j["needReply"] = needReplyLocked(s);
  if (!stale.empty()) j["stale"] = stale;
  if (s.Long) j["long"] = true;
  if (s.attach) j["attach"] = static_cast<int64_t>(util::RuneCount(s.attach->text));
  j["quota"] = quota();
  return j;
}

th::Status Service::writeLocked(Session& s) {
  // A removed session is never written, so a turn that ends after remove does not bring its file
  // back.
  if (s.gone) return Ok();
  std::ostringstream conv;
  if (th::Status st = s.conv.Save(conv); !st) return st;
  std::string text = conv.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::filesystem::permissions(dir_, std::filesystem::perms(0755), ec);
  // The folder and permission errors are ignored here; only the atomic 0600 write reports failure.
  return util::WriteFileAtomic(dir_ / (s.ID + ".json"), EncodeFile(s, text), 0600);
}

ops::Caller Service::toolCaller(Session& s) {
  // Tools run as the assistant source but with the actor, session id and locality of the session's
  // origin, so a LAN session's tools carry Local false.
  return ops::Caller{std::string(ops::kSourceAssistant), s.Origin.Actor, s.ID, s.Origin.Local};
}

Result<OrderedJson> Service::List(const ops::Caller& caller) {
  if (th::Status st = access(caller); !st) return st.error();
  // The sessions are collected under mu_, and then each session is locked alone, so the two locks
  // are never held together.
  std::vector<SessionPtr> seen;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (caller.Local || !s->Origin.Local) seen.push_back(s);
    }
  }
  std::vector<std::pair<util::SysTime, OrderedJson>> rows;
  for (const SessionPtr& s : seen) {
    std::lock_guard lock(s->mu);
    OrderedJson j;
    j["id"] = s->ID;
    j["title"] = s->Title;
    if (!s->Inst.empty()) j["inst"] = s->Inst;
    j["updated"] = util::FormatRFC3339Nano(s->Updated);
    j["origin"] = s->Origin.Local ? "local" : "lan";
    j["actor"] = s->Origin.Actor;
    if (s->busy) j["busy"] = true;
    if (cardsOpenLocked(*s)) j["waiting"] = true;
    rows.emplace_back(s->Updated, std::move(j));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  OrderedJson out = OrderedJson::array();
  for (auto& [t, j] : rows) out.push_back(std::move(j));
  return out;
}

Result<OrderedJson> Service::Create(const ops::Caller& caller, std::string_view instIn) {
  if (th::Status st = access(caller); !st) return st.error();
  if (!ai_->Enabled()) return ops::Wrap(400, ai::ErrDisabled);
  std::string inst(util::TrimSpace(instIn));
  // The name is trimmed first and counted in characters: 100 is allowed, 101 is refused.
  if (util::RuneCount(inst) > 100) return ops::Errorf(400, "服务器名称太长");
  auto client = ai_->Client(true);
  if (!client) return ops::Wrap(400, client.error());
  auto s = std::make_shared<Session>();
  s->ID = "s_" + util::RandomHex(6);
  util::SysTime now = clock_.Now();
  s->Created = s->Updated = now;
  s->Origin = {caller.Local, caller.Actor.empty() ? "本机" : caller.Actor};
  s->AI = ai_->Current();
  s->Title = inst.empty() ? std::string(kTitle) : fmt::format("{} · {}", kTitle, inst);
  s->Inst = inst;
  ToolSet set = tools(reg_, toolCaller(*s));
  s->Tools = set.map;
  auto conv = (*client)->NewConversation(systemPrompt(inst), std::move(set.list));
  if (!conv) return ops::Wrap(500, conv.error());
  s->conv = std::move(*conv);
  OrderedJson view;
  {
    std::lock_guard lock(s->mu);
    // The file is written before the session enters the map, so a failed write leaves no session
    // behind.
    if (th::Status st = writeLocked(*s); !st) return ops::Wrap(500, st.error());
    view = viewLocked(*s);
  }
  {
    std::lock_guard lock(mu_);
    sessions_[s->ID] = s;
  }
  prune(caller, s);
  return view;
}

// Keeps at most kMaxSessions sessions of each origin (a LAN device never pushes out the
// sessions of this computer): the oldest by last change go, busy or waiting ones too,
// and their open cards are refused. `made`, the session just created, always stays.
void Service::prune(const ops::Caller& caller, const SessionPtr& made) {
  std::vector<SessionPtr> same;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->Origin.Local == made->Origin.Local) same.push_back(s);
    }
  }
  // Example: with kMaxSessions 20 and 22 sessions of this origin including made, excess is 2, and
  // the two least recently changed others are removed, with the creating caller as the one who
  // refuses their cards.
  if (same.size() <= kMaxSessions) return;
  std::vector<std::pair<util::SysTime, SessionPtr>> older;
  for (const SessionPtr& s : same) {
    if (s == made) continue;
    std::lock_guard lock(s->mu);
    older.emplace_back(s->Updated, s);
  }
  std::stable_sort(older.begin(), older.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const size_t excess = same.size() - kMaxSessions;
  for (size_t i = 0; i < excess && i < older.size(); ++i) remove(older[i].second, caller);
}

void Service::remove(const SessionPtr& s, const ops::Caller& by) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s->ID);
    // Only the exact session still in the map is removed, so a second remove of the same session,
    // or a stale pointer, does nothing.
    if (it == sessions_.end() || it->second != s) return;
    sessions_.erase(it);
  }
  std::vector<std::string> props;
  {
    std::lock_guard lock(s->mu);
    // gone is set and the running turn is asked to stop under the session lock, so writeLocked
    // skips any later write.
    s->gone = true;
    if (s->cancel) s->cancel->request_stop();
    if (s->Wait) {
      for (const auto& [pid, call] : s->Wait->Props) props.push_back(pid);
    }
  }
  // Cards are refused after the session lock is released, since the registry is never called under
  // a lock. The outcome of each refusal is ignored.
  for (const std::string& pid : props) (void)reg_.Reject(by, pid, "会话被删除了");
  std::error_code ec;
  std::filesystem::remove(dir_ / (s->ID + ".json"), ec);
  s->hub.CloseAll();
}

Result<OrderedJson> Service::Get(const ops::Caller& caller, std::string_view id) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  std::lock_guard lock((*s)->mu);
  return viewLocked(**s);
}

th::Status Service::Delete(const ops::Caller& caller, std::string_view id) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  remove(*s, caller);
  return Ok();
}

Result<int> Service::Clear(const ops::Caller& caller) {
  if (th::Status st = access(caller); !st) return st.error();
  std::vector<SessionPtr> seen;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      if (caller.Local || !s->Origin.Local) seen.push_back(s);
    }
  }
  for (const SessionPtr& s : seen) remove(s, caller);
  return static_cast<int>(seen.size());
}

Result<std::string> Service::Sent(const ops::Caller& caller, std::string_view id, std::string_view item,
                                  std::string_view tool) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  std::lock_guard lock((*s)->mu);
  Item* it = (*s)->find(std::string(item));
  if (!it) return ops::Errorf(404, "没有这一条");
  // With no tool id, this returns the item's sent text, falling back to its displayed text when
  // nothing was recorded as sent.
  if (tool.empty()) return it->Sent.empty() ? it->Text : it->Sent;
  for (const ToolItem& t : it->Tools) {
    if (t.ID == tool) return t.Sent;
  }
  return ops::Errorf(404, "没有这次工具调用");
}

Result<Subscription> Service::Subscribe(const ops::Caller& caller, std::string_view id) {
  auto s = visible(caller, id);
  if (!s) return s.error();
  SessionPtr sp = *s;
  Subscription sub;
  // The queue subscribes before the view is taken, so no event published after the view can be
  // missed. An event published in between may appear in both.
  sub.queue = sp->hub.Subscribe();
  {
    std::lock_guard lock(sp->mu);
    sub.view = viewLocked(*sp);
  }
  std::weak_ptr<Session> weak = sp;
  sub.cancel = [weak, q = sub.queue] {
    if (auto s = weak.lock()) {
      s->hub.Cancel(q);
    } else {
      q->Close();
    }
  };
  return sub;
}

th::Status Service::CanDecide(const ops::Caller& caller, const ops::Proposal& p) {
  // Cards of other sources, and any caller on this computer, pass. A LAN caller needs the LAN
  // switch, and then a card from a LAN session.
  if (p.Caller.Source != ops::kSourceAssistant || caller.Local) return Ok();
  if (!ai_->LANAssistant()) {
    return ops::Errorf(403, "主机关闭了「局域网可用 AI 助手」，局域网登录的设备不能处理确认卡片。");
  }
  if (p.Caller.Local) return ops::Errorf(403, "这张确认卡片来自主机上的会话，只能在主机上处理。");
  return Ok();
}

void Service::load() {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (it->is_directory(ec) || path.extension() != ".json") continue;
    std::string stem = path.stem().string();
    auto fail = [&](std::string_view why) { util::Logf("跳过助手会话文件 {}：{}", path.filename().string(), why); };
    if (!validID(stem)) {
      fail("文件名不是会话 id");
      continue;
    }
    std::error_code sec;
    auto size = std::filesystem::file_size(path, sec);
    // 64u << 20 is 67,108,864 bytes (64 MiB). Larger files, and files whose size cannot be read,
    // are skipped.
    if (sec || size > (64u << 20)) {
      fail("文件太大或读不了");
      continue;
    }
    auto text = util::ReadFile(path);
    if (!text) {
      fail(text.error().message());
      continue;
    }
    auto s = DecodeFile(*text);
    if (!s) {
      fail(s.error().message());
      continue;
    }
    if ((*s)->ID != stem) {
      fail("会话文件格式不对");
      continue;
    }
    Session& se = **s;
    // Cards that were open when the program stopped can no longer be confirmed.
    if (se.Wait) {
      for (const auto& [pid, callID] : se.Wait->Props) {
        if (se.Wait->Results.count(callID)) continue;
        // Each undecided call gets an error result with the expired text, so the round can be
        // continued and the model sees the card as expired.
        se.Wait->Results[callID] = ai::ToolResult{callID, std::string(kExpiredText), true};
        // t is declared once for the whole loop. It is set only when an item holds the card, and
        // the loop ends after updating that first match.
        for (ToolItem* t = nullptr; Item& item : se.Items) {
          for (ToolItem& ti : item.Tools) {
            if (ti.Proposal && ti.Proposal->ID == pid) {
              t = &ti;
              break;
            }
          }
          if (!t) continue;
          t->Proposal->Outcome = "expired";
          t->Proposal->Reason.clear();
          t->Proposal->By.clear();
          t->Proposal->Error = "程序重启过，这张确认卡片已失效";
          t->Status = "expired";
          t->Sent = std::string(kExpiredText);
          break;
        }
      }
    }
    std::lock_guard lock(mu_);
    sessions_[se.ID] = std::move(*s);
  }
}

void Service::Drain() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const SessionPtr& s : all) {
    std::lock_guard lock(s->mu);
    // Stop requests go out under each session's lock after mu_ is released. The wait then blocks
    // until every counted turn has called turnDone.
    if (s->cancel) s->cancel->request_stop();
  }
  std::unique_lock lock(turnsMu_);
  turnsCv_.wait(lock, [&] { return turns_ == 0; });
}

void Service::turnDone() {
  {
    std::lock_guard lock(turnsMu_);
    --turns_;
  }
  turnsCv_.notify_all();
}

}  // namespace th::assistant
