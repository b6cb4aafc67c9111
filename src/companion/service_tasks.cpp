// The working half of the service: companion actions for the chat AI, the mod's events,
// and the bookkeeping that tells each finished task once to the player who asked for it.
//
// A task's end may reach us before the reply of the action that started it (the mod
// sends its EVENT first): such an end is parked in the room's `early` until Act records
// the task, then told at once.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "companion/service.h"
#include "companion/service_room.h"
#include "companion/texts.h"
#include "util/text.h"

namespace th::companion {

namespace {

// Lists each action the chat AI may ask for, with the only argument keys Act passes on for it. The
// vector is allocated once and never deleted, so the reference stays valid even during static
// destruction.
const std::vector<std::pair<std::string, std::vector<std::string>>>& actionTable() {
  static const auto* table = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"status", {"companion", "inventory"}},
      {"collect", {"companion", "item", "count", "timeout"}},
      {"follow", {"companion", "player", "timeout"}},
      {"goto", {"companion", "x", "y", "z", "timeout"}},
      {"attack", {"companion", "mob", "count", "duration", "radius", "timeout"}},
      {"give", {"companion", "item", "count", "player", "fetch", "timeout"}},
      {"stop", {"companion", "all"}},
      {"say", {"companion", "text", "to"}},
  };
  return *table;
}

// Act records an origin only for these actions. Replies to status, stop and say end there and
// never wait for a task_finished.
bool startsTask(std::string_view action) {
  return action == "collect" || action == "follow" || action == "goto" || action == "attack" ||
         action == "give";
}

std::string namesOf(const std::vector<Companion>& comps) {
  std::vector<std::string> names;
  for (const Companion& c : comps) names.push_back(c.name);
  return util::Join(names, "、");
}

// Names match after Unicode lowercasing, so "@ann" finds a companion named "Ann". Callers do the
// trimming; this function does not.
bool sameName(std::string_view a, std::string_view b) {
  return util::ToLowerUnicode(a) == util::ToLowerUnicode(b);
}

// A number as a companion id: integers as they are, floating numbers truncated toward
// zero (and held inside the 64-bit range).
int64_t idOf(const OrderedJson& v) {
  // Unsigned values above the int64 range clamp to its maximum. For example, 2^64-1 becomes
  // 9223372036854775807.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double f = std::trunc(v.get<double>());
  // The bounds sit just inside ±2^63, so the cast below cannot overflow. NaN fails both negated
  // tests and lands on the minimum. Examples: 3.9 gives 3, -3.9 gives -3, 1e19 gives the maximum.
  if (!(f > -9.2e18)) return std::numeric_limits<int64_t>::min();
  if (!(f < 9.2e18)) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(f);
}

// Turns the mod's removal codes into player text. A code not listed passes through unchanged;
// stuckReason below does the same.
std::string removedReason(const std::string& r) {
  if (r == "despawn") return "Tarnhold 移除的";
  if (r == "died") return "死了";
  if (r == "discarded") return "被命令或别的模组清掉了";
  if (r == "lost") return "重启后存档里找不到了";
  return r;
}

std::string stuckReason(const std::string& r) {
  if (r == "no_progress") return "30 秒几乎没动";
  if (r == "nodig") return "要拆或放禁挖区域里的方块，绕不过去";
  return r;
}

// Gives an empty string when there is no owner, so spawn texts get no empty parentheses.
std::string ownerPart(const Companion& c) {
  return c.owner.empty() ? "" : "（主人 " + c.owner + "）";
}

// The task-finished event a companion's last result stands for.
Event finishOf(const Companion& c, const TaskResult& r) {
  // Rebuilds the event field by field from a stored result. This lets settleLocked send a result
  // seen only in a status report through the same ResultText and finishLocked path as a live
  // event.
  return Event{.event = "task_finished",
               .companion = c.id,
               .task = r.task,
               .result = r.result,
               .detail = r.detail,
               .seconds = r.seconds,
               .pos = r.pos,
               .have = r.have,
               .gained = r.gained,
               .want = r.want,
               .killed = r.killed,
               .given = r.given};
}

}  // namespace

OrderedJson ToJson(const Origin& o) {
  OrderedJson j{{"player", o.Player}};
  if (!o.Companion.empty()) j["companion"] = o.Companion;
  return j;
}

// Leaves out an empty code or error and an absent companion or task. "sent" is always written, as
// an empty object when nothing was forwarded.
OrderedJson ToJson(const ActResult& r) {
  OrderedJson j{{"ok", r.ok}};
  if (!r.code.empty()) j["code"] = r.code;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.companion) j["companion"] = ToJson(*r.companion);
  if (r.task) j["task"] = ToJson(*r.task);
  j["sent"] = r.sent;
  return j;
}

OrderedJson ToJson(const Finished& f) {
  return OrderedJson{{"inst", f.inst},
                     {"origin", ToJson(f.origin)},
                     {"companion", f.companion},
                     {"task", f.taskID},
                     {"op", f.op},
                     {"result", f.result},
                     {"text", f.text}};
}

// Searches the table linearly. Gives null for an unknown action, and Act rejects that before
// anything reaches a client.
const std::vector<std::string>* ActionKeys(std::string_view action) {
  for (const auto& [name, keys] : actionTable()) {
    if (name == action) return &keys;
  }
  return nullptr;
}

// Trims, then strips a leading "minecraft:". For example, " minecraft:oak_log " gives "oak_log". A
// bare "minecraft:" or any other namespace returns the input as given, untrimmed.
std::string giveItem(const std::string& item) {
  std::string_view t = util::TrimSpace(item);
  constexpr std::string_view kMinecraft = "minecraft:";
  if (t.starts_with(kMinecraft) && t.size() > kMinecraft.size()) {
    return std::string(t.substr(kMinecraft.size()));
  }
  return item;
}

// Chooses the companion a request means. A missing, null or blank value falls back to the name the
// player addressed, then to the only companion. A string matches by name, a number by id, and any
// other JSON type is refused. Example: with Ann and Bo and nothing given or addressed, the error
// lists both.
Result<Companion> resolve(const std::vector<Companion>& comps, const OrderedJson* value,
                          const std::string& addressed) {
  if (comps.empty()) return Error("现在一个伙伴都没有：先在 Tarnhold 的「伙伴」标签里刷出一个");
  const bool blank =
      value == nullptr || value->is_null() ||
      (value->is_string() && util::TrimSpace(value->get_ref<const std::string&>()).empty());
  if (blank) {
    if (std::string_view want = util::TrimSpace(addressed); !want.empty()) {
      for (const Companion& c : comps) {
        if (sameName(c.name, want)) return c;
      }
    }
    if (comps.size() == 1) return comps.front();
    return Errorf("现在有 {} 个伙伴（{}），要说清楚是哪一个", comps.size(), namesOf(comps));
  }
  // A non-blank string is compared only with names, so an id written as the string "3" matches no
  // id.
  if (value->is_string()) {
    const std::string& given = value->get_ref<const std::string&>();
    std::string_view want = util::TrimSpace(given);
    for (const Companion& c : comps) {
      if (sameName(c.name, want)) return c;
    }
    return Errorf("没有叫「{}」的伙伴，现有：{}", given, namesOf(comps));
  }
  // Numbers go through idOf, so 2.7 looks for id 2.
  if (value->is_number()) {
    const int64_t id = idOf(*value);
    for (const Companion& c : comps) {
      if (c.id == id) return c;
    }
    return Errorf("没有编号是 {} 的伙伴", id);
  }
  return Error("companion 要写伙伴的名字或编号");
}

// Gives null when there is no room, no link, no client yet, or a client whose phase is not live.
// The client's state is read while the service lock is held, which fixes the lock order.
std::shared_ptr<Client> Service::liveClient(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(name);
  if (it == rooms_.end() || !it->second->lnk || !it->second->lnk->c) return nullptr;
  const std::shared_ptr<Client>& c = it->second->lnk->c;
  return c->State().phase == Phase::kLive ? c : nullptr;  // service lock, then client's
}

// Checks the action against the table and the greeting's ops. It then keeps only the action's
// keys, resolves the companion and sends the request. For successful task-starting actions it
// records who asked, or tells the player at once if the task's end has already arrived.
Result<ActResult> Service::Act(std::stop_token ctx, const std::string& name,
                               const std::string& action, const OrderedJson& args,
                               const Origin& origin) {
  const std::vector<std::string>* keys = ActionKeys(action);
  if (keys == nullptr) return Errorf("伙伴没有「{}」这个动作", action);
  std::shared_ptr<Client> client = liveClient(name);
  if (!client) return Error("现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）");
  std::vector<std::string> ops;
  std::vector<Companion> comps;
  {
    std::lock_guard lock(mu_);
    room& r = roomLocked(name);
    if (r.welcome) ops = r.welcome->ops;
    for (const auto& [id, c] : r.comps) comps.push_back(c);  // ids ascending
  }
  // Before any greeting, ops is empty, so every action is refused here.
  if (std::find(ops.begin(), ops.end(), action) == ops.end()) {
    return Errorf("这个伙伴模组不支持「{}」（可能要更新模组）", action);
  }

  // Only the action's own keys reach the mod, and no null.
  OrderedJson sent = OrderedJson::object();
  // Arguments that are not an object forward nothing; only the resolved companion is sent.
  if (args.is_object()) {
    for (const std::string& key : *keys) {
      auto it = args.find(key);
      if (it != args.end() && !it->is_null()) sent[key] = *it;
    }
  }
  if (action == "give") {
    if (auto it = sent.find("item"); it != sent.end() && it->is_string()) {
      *it = giveItem(it->get<std::string>());
    }
  }
  std::optional<Companion> chosen;
  const auto all = sent.find("all");
  // Stop-all happens only when "all" is the boolean true. Any other "all" is erased and one
  // companion must resolve. For example, all:"yes" stops just the addressed or only companion.
  if (action == "stop" && all != sent.end() && all->is_boolean() && all->get<bool>()) {
    // Every companion stops: a companion named beside it is not passed on, since no
    // value the mod gets as a companion is one we did not resolve.
    sent.erase("companion");
  } else {
    sent.erase("all");
    auto it = sent.find("companion");
    auto got = resolve(comps, it == sent.end() ? nullptr : &*it, origin.Companion);
    if (!got) return got.error();
    chosen = std::move(*got);
    // The companion leads, as people read the request in logs.
    OrderedJson ordered = {{"companion", chosen->id}};
    for (auto& [key, value] : sent.items()) {
      if (key != "companion") ordered[key] = std::move(value);
    }
    sent = std::move(ordered);
  }

  auto reply = client->Request(std::move(ctx), action, sent);
  if (!reply) return reply.error();

  ActResult out{.reply = *reply,
                .ok = reply->ok,
                .code = reply->code,
                .error = reply->error,
                .companion = chosen,
                .sent = std::move(sent)};
  // A refusal the mod sent without text gets one built from its code.
  if (!out.ok && out.error.empty()) {
    OpError refusal;
    refusal.Code = out.code;
    out.error = refusal.Text();
  }
  // An origin is kept only for a successful task-starting reply whose body holds a task that
  // decodes. Otherwise the result returns without bookkeeping.
  if (!out.ok || !startsTask(action)) return out;
  auto member = reply->body.find("task");
  if (member == reply->body.end()) return out;
  auto task = DecodeTask(*member);
  if (!task) return out;
  out.task = *task;

  // The lock is taken again after the request, and the task's end may have come in between. That
  // window is why events are parked in early.
  std::lock_guard lock(mu_);
  room& r = roomLocked(name);
  // A parked end is taken out and told now. Otherwise the origin waits for onEvent or
  // settleLocked. chosen is set here because only stop can skip resolving.
  if (auto parked = r.early.find(task->id); parked != r.early.end()) {
    const Event e = std::move(parked->second.second);
    r.early.erase(parked);
    finishLocked(name, chosen ? chosen->name : "", origin, e);
  } else {
    r.origins[task->id] = origin;
  }
  return out;
}

// Updates the room from one mod event and adds a view of it. Unknown kinds, and events missing the
// payload they need, are dropped without a view.
void Service::onEvent(const std::string& name, const Event& e) {
  std::lock_guard lock(mu_);
  room& r = roomLocked(name);
  // The stored name comes first, then the event's name, then its info's name, then a numbered
  // fallback.
  auto displayName = [&](int64_t id) -> std::string {
    if (auto it = r.comps.find(id); it != r.comps.end() && !it->second.name.empty()) {
      return it->second.name;
    }
    if (!e.name.empty()) return e.name;
    if (e.info && !e.info->name.empty()) return e.info->name;
    return fmt::format("{} 号伙伴", id);
  };
  EventView v{.event = e.event, .companion = e.companion, .level = "info"};
  const std::string who = displayName(e.companion);
  if (e.companion != 0) v.name = who;

  // These go through keep. Once comps holds compCap entries, a new companion is not stored but
  // still gets a view.
  if (e.event == "spawned" || e.event == "adopted") {
    if (!e.info) return;
    const Companion& c = *e.info;
    r.keep(c);
    v.companion = c.id;
    v.name = displayName(c.id);
    v.text = (e.event == "spawned" ? "刷出了伙伴「" : "接管了存档里的伙伴「") + v.name + "」" +
             ownerPart(c);
  } else if (e.event == "removed") {
    r.comps.erase(e.companion);
    v.text = "伙伴「" + who + "」没了（" + removedReason(e.reason) + "）";
  } else if (e.event == "died") {
    v.level = "warn";
    v.text = "「" + who + "」死了";
    if (!e.cause.empty()) v.text += "：" + e.cause;
    v.text += "，背包里的东西掉在了原地";
    if (e.pos) v.text += "（" + posText(e.pos->dim, e.pos->x, e.pos->y, e.pos->z) + "）";
  } else if (e.event == "stuck") {
    v.level = "warn";
    v.text = "「" + who + "」卡住了：" + stuckReason(e.reason);
    if (!e.detail.empty()) v.text += "（" + e.detail + "）";
  } else if (e.event == "task_started") {
    if (!e.task) return;
    if (auto it = r.comps.find(e.companion); it != r.comps.end()) {
      it->second.task = static_cast<const Task&>(*e.task);
      it->second.state = "busy";
    }
    v.text = "「" + who + "」开始" + TaskTitle(&*e.task);
  } else if (e.event == "task_finished") {
    TaskResult res{.task = e.task,
                   .result = e.result,
                   .detail = e.detail,
                   .seconds = e.seconds,
                   .pos = e.pos,
                   .have = e.have,
                   .gained = e.gained,
                   .want = e.want,
                   .killed = e.killed,
                   .given = e.given};
    if (auto it = r.comps.find(e.companion); it != r.comps.end()) {
      Companion& c = it->second;
      // The task is cleared only when the ids match. A late end of an older task therefore does
      // not idle a companion already on a newer one.
      if (e.task && c.task && c.task->id == e.task->id) {
        c.task.reset();
        c.state = "idle";
      }
      c.lastResult = std::move(res);
    }
    v.level = ProblemResult(e.result) ? "warn" : "info";
    v.text = "「" + who + "」" + ResultText(e);
    // The view is added here because every path below returns before the final addEventLocked.
    addEventLocked(r, std::move(v));
    if (!e.task) return;
    if (auto o = r.origins.find(e.task->id); o != r.origins.end()) {
      const Origin origin = std::move(o->second);
      r.origins.erase(o);
      finishLocked(name, who, origin, e);
      return;
    }
    // Ends are parked with a running arrival number. Since the map is ordered by task id,
    // min_element on that number finds the earliest arrival. Example: with a cap of 2 and arrivals
    // for ids 9, 5, 7, id 9 is evicted.
    r.early[e.task->id] = {r.parked++, e};
    if (r.early.size() > kMaxEarly) {
      auto oldest = std::min_element(
          r.early.begin(), r.early.end(),
          [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
      r.early.erase(oldest);
    }
    return;
  } else if (e.event == "config_applied") {
    if (!e.config) return;
    r.modCfg = *e.config;
    v.text = "伙伴模组读到了新的配置";
    if (!e.config->problems.empty()) {
      v.level = "warn";
      v.text += "，有没生效的条目：" + util::Join(e.config->problems, "；");
    }
  } else {
    return;
  }
  addEventLocked(r, std::move(v));
}

// Catches task ends that never came as events. Each reported companion whose last result has a
// pending origin gets a view and a notice. The suffix marks those told after a greeting. Parked
// entries in early are left alone.
void Service::settleLocked(const std::string& name, room& r, const std::vector<Companion>& reported,
                           const std::string& suffix) {
  for (const Companion& c : reported) {
    if (!c.lastResult || !c.lastResult->task) continue;
    auto o = r.origins.find(c.lastResult->task->id);
    if (o == r.origins.end()) continue;
    const Origin origin = std::move(o->second);
    r.origins.erase(o);
    const Event e = finishOf(c, *c.lastResult);
    const std::string who = c.name.empty() ? fmt::format("{} 号伙伴", c.id) : c.name;
    addEventLocked(r, EventView{.event = "task_finished",
                                .companion = c.id,
                                .name = who,
                                .level = ProblemResult(e.result) ? "warn" : "info",
                                .text = "「" + who + "」" + ResultText(e) + suffix});
    finishLocked(name, who, origin, e);
  }
}

// Cancelled and superseded results are never told, and nothing is told without a receiver and a
// player. The text comes from the raw event, while the result field is normalized.
void Service::finishLocked(const std::string& name, const std::string& companion,
                           const Origin& origin, const Event& e) {
  const std::string result = NormalResult(e.result);
  if (result == "cancelled" || result == "superseded") return;
  if (!d_.OnFinish || origin.Player.empty()) return;
  Finished f{.inst = name,
             .origin = origin,
             .companion = companion,
             .taskID = e.task ? e.task->id : 0,
             .op = e.task ? e.task->op : "",
             .result = result,
             .text = ResultText(e)};
  // The pump runs the notice outside the service's lock; a full queue drops it. The
  // notice keeps its own receiver: the service may end while it runs.
  notifyLater([receive = d_.OnFinish, f = std::move(f)] { receive(f); });
}

}  // namespace th::companion
