// The program's own views of the mod's records, and the refusal of an operation.
#include <fmt/format.h>

#include <memory>

#include "companion/records.h"
#include "util/text.h"

namespace th::companion {

namespace {

// Writes the key only for a non-empty text, so an empty optional text is left out of the view;
// since OrderedJson keeps insertion order, the key lands where the caller's sequence of calls puts
// it.
void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// Writes the key only when the optional holds a value, so a reported zero still appears while an
// absent count is left out.
void PutInt(OrderedJson& j, const char* key, const std::optional<int64_t>& v) {
  if (v) j[key] = *v;
}

// The corner's three coordinates in x, y, z order, exactly as the zone keeps them.
OrderedJson Corner(const std::array<int64_t, 3>& c) {
  return OrderedJson::array({c[0], c[1], c[2]});
}

}  // namespace

OrderedJson ToJson(const Pos& p) {
  return OrderedJson{{"dim", p.dim}, {"x", p.x}, {"y", p.y}, {"z", p.z}};
}

OrderedJson ToJson(const Zone& z) {
  return OrderedJson{
      {"name", z.name}, {"dim", z.dim}, {"min", Corner(z.min)}, {"max", Corner(z.max)}};
}

// Every member is written even when empty, so the view shows empty lists as [] rather than leaving
// them out.
OrderedJson ToJson(const ModConfig& m) {
  OrderedJson zones = OrderedJson::array();
  for (const Zone& z : m.zones) zones.push_back(ToJson(z));
  return OrderedJson{{"maxCompanions", m.maxCompanions},
                     {"attackDeny", m.attackDeny},
                     {"zones", std::move(zones)},
                     {"problems", m.problems}};
}

// The id, companion, op, timeout and startedAt members are always written, zeros included; args
// appears only when the mod sent it, and command only when non-empty.
OrderedJson ToJson(const Task& t) {
  OrderedJson j{{"id", t.id}, {"companion", t.companion}, {"op", t.op}};
  if (t.args) j["args"] = *t.args;
  j["timeout"] = t.timeout;
  j["startedAt"] = t.startedAt;
  PutText(j, "command", t.command);
  return j;
}

OrderedJson ToJson(const TaskResult& r) {
  OrderedJson j = OrderedJson::object();
  // The cast views the TaskRef as its Task base, so whatever it holds is written as a full task
  // record.
  if (r.task) j["task"] = ToJson(static_cast<const Task&>(*r.task));
  j["result"] = r.result;
  PutText(j, "detail", r.detail);
  j["seconds"] = r.seconds;
  if (r.pos) j["pos"] = ToJson(*r.pos);
  PutInt(j, "have", r.have);
  PutInt(j, "gained", r.gained);
  PutInt(j, "want", r.want);
  PutInt(j, "killed", r.killed);
  PutInt(j, "given", r.given);
  // An `at` of zero is treated as unknown and left out.
  if (r.at != 0) j["at"] = r.at;
  return j;
}

// Unlike the other optional members, task and lastResult are always present and become null when
// absent, so the view always has both keys.
OrderedJson ToJson(const Companion& c) {
  OrderedJson j{{"id", c.id}, {"uuid", c.uuid}, {"name", c.name}};
  PutText(j, "owner", c.owner);
  PutText(j, "ownerUuid", c.ownerUuid);
  PutText(j, "tag", c.tag);
  j["dim"] = c.dim;
  j["x"] = c.x;
  j["y"] = c.y;
  j["z"] = c.z;
  j["health"] = c.health;
  j["maxHealth"] = c.maxHealth;
  j["state"] = c.state;
  j["task"] = c.task ? ToJson(*c.task) : OrderedJson(nullptr);
  j["lastResult"] = c.lastResult ? ToJson(*c.lastResult) : OrderedJson(nullptr);
  PutText(j, "engineTask", c.engineTask);
  if (!c.inventory.empty()) {
    OrderedJson inv = OrderedJson::array();
    for (const ItemSlot& s : c.inventory) {
      inv.push_back(OrderedJson{{"slot", s.slot}, {"item", s.item}, {"count", s.count}});
    }
    j["inventory"] = std::move(inv);
  }
  PutInt(j, "selectedSlot", c.selectedSlot);
  return j;
}

// A linear scan of the fixed table; an unknown or empty code returns an empty view. The views
// point at string literals, so they stay valid after the call.
std::string_view OpErrorCodeText(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"limit", "伙伴数量到上限了"},
      {"bad_args", "参数不对"},
      {"internal", "伙伴模组内部出错（看服务器日志）"},
      {"bad_json", "指令不是合法的 JSON"},
      {"rejected", "PlayerEngine 不接受这条指令"},
      {"no_player", "玩家不在线"},
      {"not_ready", "伙伴刚刷出来，还没准备好，稍后再试"},
      {"ambiguous", "有好几个伙伴，要说清楚是哪一个"},
      {"forbidden", "不许这样做"},
      {"name_taken", "已经有一个同名的伙伴"},
      {"not_enough", "背包里不够"},
      {"unknown_op", "伙伴模组不认识这个指令（可能要更新模组）"},
      {"no_companion", "没有这个伙伴"},
      {"spawn_failed", "伙伴没能加进世界"},
  };
  for (const auto& [c, text] : kTexts) {
    if (c == code) return text;
  }
  return {};
}

// A message that is only whitespace falls through to the code's text; an unknown code ends in the
// generic sentence with the raw code in parentheses.
std::string OpError::Text() const {
  std::string_view msg = util::TrimSpace(Msg);
  if (!msg.empty()) return std::string(msg);
  std::string_view text = OpErrorCodeText(Code);
  if (!text.empty()) return std::string(text);
  return "伙伴模组拒绝了这条指令（" + Code + "）";
}

// Code and Msg are copied before the reply is moved into Reply, because the moved-from reply's
// strings can no longer be relied on. The Error's message is Text(), and the detail is attached so
// callers can read it back.
Error OpErrorOf(std::string op, Response reply) {
  auto d = std::make_shared<OpError>();
  d->Op = std::move(op);
  d->Code = reply.code;
  d->Msg = reply.error;
  d->Reply = std::move(reply);
  Error e(d->Text());
  e.WithDetail(std::move(d));
  return e;
}

}  // namespace th::companion
