/*
 * Reads and writes the chat AI state file as JSON. loadState checks the file's size, reads it and
 * parses it without exceptions, setting a refused file aside through keepAside, and then hands the
 * object to decodeJson. decodeJson builds the State through small readers that check each member's
 * type, so a wrong or missing member only becomes its default. Each decoded record is capped by
 * bound, the history is cut to the newest kMaxHistory, and each seen entry passes through see. The
 * ToJson overloads write the state back in a fixed key order, leaving out empty optional members,
 * and encodeState formats the result.
 */
#include "chatai/state.h"

#include <algorithm>

#include "chatai/settings.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::chatai {
namespace {

namespace fs = std::filesystem;

// Far beyond a real file (100 records of bounded size); a larger one is not read.
constexpr uintmax_t kMaxFileBytes = 16u << 20;

// Needs maxRunes of at least the mark's length. For example, with a 13-rune mark and
// kMaxQuestionRunes 1000, a 1500-rune question keeps its first 987 runes and then gets the mark.
// The truncated part passes through ToValidUTF8 before the mark is appended.
void cut(std::string& text, size_t maxRunes) {
  if (util::RuneCount(text) <= maxRunes) return;
  const size_t keep = maxRunes - util::RuneCount(kRecordCutMark);
  text = util::ToValidUTF8(util::TruncateRunes(text, keep)) + kRecordCutMark;
}

// Readers that take a member only when it has the right type, so that one damaged value
// never costs the rest of the file.
std::string str(const Json& j, std::string_view key) {
  // A missing member or one of another type reads as "", so a damaged string never drops the
  // record.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const Json& j, std::string_view key) {
  auto it = j.find(key);
  // A missing member, a non-boolean or false all read as false.
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t integer(const Json& j, std::string_view key) {
  auto it = j.find(key);
  // Only JSON integers count: 3.0 or "3" read as 0.
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// A non-string value or one ParseRFC3339 rejects gives nullopt, and the caller decides what to do
// with it.
std::optional<util::SysTime> time(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  auto t = util::ParseRFC3339(j.get<std::string>());
  if (!t) return std::nullopt;
  return *t;
}
// Keeps the string elements in their order and skips the others, so ["a", 1, "b"] gives {"a",
// "b"}.
std::vector<std::string> strings(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}
// Entries whose value is not a JSON integer are dropped; the others keep their keys as written.
std::map<std::string, int64_t> counts(const Json& j, std::string_view key) {
  std::map<std::string, int64_t> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_number_integer()) out[k] = v.get<int64_t>();
  }
  return out;
}
// Decodes each object element with `decode` and skips any other element, so one bad history entry
// costs only itself.
template <typename T, typename F>
std::vector<T> objects(const Json& j, std::string_view key, F decode) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (e.is_object()) out.push_back(decode(e));
  }
  return out;
}

// The brace order must follow CmdRecord's field order: Command, Run, OK, Reason, Output.
CmdRecord decodeCmd(const Json& j) {
  return {str(j, "command"), str(j, "run"), flag(j, "ok"), str(j, "reason"), str(j, "output")};
}
// Follows ActionRecord's field order: Op, Companion, Title, OK, Task, Reason.
ActionRecord decodeAction(const Json& j) {
  return {str(j, "op"),  str(j, "companion"), str(j, "title"),
          flag(j, "ok"), integer(j, "task"),  str(j, "reason")};
}

Record decodeRecord(const Json& j) {
  Record r;
  // An unparseable "t" and a missing one both leave the zero SysTime, and the record is kept.
  if (auto it = j.find("t"); it != j.end()) r.t = time(*it).value_or(util::SysTime{});
  r.player = str(j, "player");
  r.kind = str(j, "kind");
  r.opts = strings(j, "opts");
  r.question = str(j, "question");
  r.reply = str(j, "reply");
  r.isPrivate = flag(j, "private");
  r.exec = flag(j, "exec");
  r.commands = objects<CmdRecord>(j, "commands", decodeCmd);
  r.companion = str(j, "companion");
  r.actions = objects<ActionRecord>(j, "actions", decodeAction);
  // usage stays empty unless "usage" is an object; missing counts inside it read as 0.
  if (auto it = j.find("usage"); it != j.end() && it->is_object()) {
    r.usage = ai::Usage{.Input = integer(*it, "input"),
                        .Output = integer(*it, "output"),
                        .CacheRead = integer(*it, "cacheRead"),
                        .CacheWrite = integer(*it, "cacheWrite"),
                        .Reasoning = integer(*it, "reasoning"),
                        .Estimated = flag(*it, "estimated")};
  }
  if (auto it = j.find("cost"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // is_number also accepts integers, which are stored as doubles; non-number amounts are
      // skipped.
      if (v.is_number()) r.cost[k] = v.get<double>();
    }
  }
  r.cut = flag(j, "cut");
  r.err = str(j, "err");
  r.note = str(j, "note");
  // Caps texts that a hand-edited or older file may hold beyond the limits.
  bound(r);
  return r;
}

// Sets a file the reader refuses aside, so that its counts and history stay on disk for
// the owner instead of being replaced by the empty state's first write.
void keepAside(const fs::path& path, std::string_view why) {
  // Either outcome is logged; the caller returns an empty State in both cases.
  auto kept = util::KeepBadFile(path, util::WallClock().Now());
  if (kept) {
    util::Logf("游戏内 AI 的状态文件 {} {}，已挪成 {}，今天的计数和历史从空开始", path.string(),
               why, *kept);
  } else {
    util::Logf("游戏内 AI 的状态文件 {} {}，挪开也失败了：{}", path.string(), why,
               kept.error().message());
  }
}

// Counters are taken as stored, without a day roll, so callers roll them before use.
State decodeJson(const Json& j) {
  State s;
  if (auto it = j.find("counters"); it != j.end() && it->is_object()) {
    s.counters.day = str(*it, "day");
    s.counters.players = counts(*it, "players");
    s.counters.companion = counts(*it, "companion");
    s.counters.count = integer(*it, "count");
    s.counters.tokens = integer(*it, "tokens");
  }
  if (auto it = j.find("seen"); it != j.end() && it->is_object()) {
    for (const auto& [name, t] : it->items()) {
      // Because see drops other case spellings, two stored names that differ only in letter case
      // collapse into the one processed later, whatever their times. The cap of kMaxSeen also
      // applies here.
      if (auto when = time(t)) see(s.seen, name, *when);
    }
  }
  s.history = objects<Record>(j, "history", decodeRecord);
  // History is oldest first, so the front is erased: 130 stored records keep the last 100.
  if (s.history.size() > kMaxHistory) {
    s.history.erase(s.history.begin(), s.history.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
  }
  return s;
}

}  // namespace

// Compares local calendar dates. The first call after local midnight empties both maps and zeroes
// count and tokens, and stores the new day; any other call on the same day changes nothing.
void Counters::roll(util::SysTime t) {
  std::string today = util::FormatLocal(t, "%Y-%m-%d");
  if (today == day) return;
  *this = Counters{.day = std::move(today)};
}

// Only ASCII letters are lowered, so names that differ in the case of other letters stay distinct
// keys.
std::string playerKey(std::string_view name) { return util::ToLowerASCII(name); }

// Other spellings are removed before the assignment, so the exact spelling just seen is the one
// kept. Past kMaxSeen, the names are ranked by time, newest first, and only the first 50 are
// copied over. For example, 51 entries lose the oldest one.
void see(std::map<std::string, util::SysTime>& seen, const std::string& name, util::SysTime t) {
  std::erase_if(
      seen, [&](const auto& e) { return e.first != name && util::EqualFoldASCII(e.first, name); });
  seen[name] = t;
  if (seen.size() <= kMaxSeen) return;
  std::vector<std::string> keep = recentNames(seen);
  keep.resize(kMaxSeen);
  std::map<std::string, util::SysTime> kept;
  for (const std::string& n : keep) kept[n] = seen[n];
  seen = std::move(kept);
}

// stable_sort on a map's entries means players with equal times stay in name order, newest time
// first.
std::vector<std::string> recentNames(const std::map<std::string, util::SysTime>& seen) {
  std::vector<std::pair<util::SysTime, std::string>> byTime;
  for (const auto& [n, t] : seen) byTime.emplace_back(t, n);
  std::stable_sort(byTime.begin(), byTime.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [t, n] : byTime) out.push_back(std::move(n));
  return out;
}

// Each text gets its own limit; texts within the limit are left as they are.
void bound(Record& r) {
  cut(r.question, kMaxQuestionRunes);
  cut(r.reply, kMaxReplyRunes);
  cut(r.err, kMaxErrRunes);
}

// command and ok are always written; the other members appear only when non-empty. The decoder
// reads absent members back as empty, so leaving them out loses nothing.
OrderedJson ToJson(const CmdRecord& c) {
  OrderedJson j = {{"command", c.Command}};
  if (!c.Run.empty()) j["run"] = c.Run;
  j["ok"] = c.OK;
  if (!c.Reason.empty()) j["reason"] = c.Reason;
  if (!c.Output.empty()) j["output"] = c.Output;
  return j;
}

// Task 0 is left out, which integer() reads back as 0.
OrderedJson ToJson(const ActionRecord& a) {
  OrderedJson j = {{"op", a.Op}};
  if (!a.Companion.empty()) j["companion"] = a.Companion;
  j["title"] = a.Title;
  j["ok"] = a.OK;
  if (a.Task != 0) j["task"] = a.Task;
  if (!a.Reason.empty()) j["reason"] = a.Reason;
  return j;
}

// t is always written with nanoseconds, so a reload keeps the exact time; false flags and empty
// members are omitted.
OrderedJson ToJson(const Record& r) {
  OrderedJson j = OrderedJson::object();
  j["t"] = util::FormatRFC3339Nano(r.t);
  j["player"] = r.player;
  j["kind"] = r.kind;
  if (!r.opts.empty()) j["opts"] = r.opts;
  if (!r.question.empty()) j["question"] = r.question;
  if (!r.reply.empty()) j["reply"] = r.reply;
  if (r.isPrivate) j["private"] = true;
  if (r.exec) j["exec"] = true;
  if (!r.commands.empty()) {
    j["commands"] = OrderedJson::array();
    for (const auto& c : r.commands) j["commands"].push_back(ToJson(c));
  }
  if (!r.companion.empty()) j["companion"] = r.companion;
  if (!r.actions.empty()) {
    j["actions"] = OrderedJson::array();
    for (const auto& a : r.actions) j["actions"].push_back(ToJson(a));
  }
  if (r.usage) j["usage"] = ai::ToJson(*r.usage);
  if (!r.cost.empty()) {
    j["cost"] = OrderedJson::object();
    for (const auto& [k, v] : r.cost) j["cost"][k] = v;
  }
  if (r.cut) j["cut"] = true;
  if (!r.err.empty()) j["err"] = r.err;
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

// players is always written, even when empty, while companion appears only when it has entries;
// the top-level keys come out as counters, seen, history.
OrderedJson ToJson(const State& s) {
  OrderedJson c = OrderedJson::object();
  c["day"] = s.counters.day;
  c["players"] = OrderedJson::object();
  for (const auto& [k, v] : s.counters.players) c["players"][k] = v;
  if (!s.counters.companion.empty()) {
    c["companion"] = OrderedJson::object();
    for (const auto& [k, v] : s.counters.companion) c["companion"][k] = v;
  }
  c["count"] = s.counters.count;
  c["tokens"] = s.counters.tokens;
  OrderedJson seen = OrderedJson::object();
  for (const auto& [n, t] : s.seen) seen[n] = util::FormatRFC3339Nano(t);
  OrderedJson history = OrderedJson::array();
  for (const auto& r : s.history) history.push_back(ToJson(r));
  return OrderedJson{
      {"counters", std::move(c)}, {"seen", std::move(seen)}, {"history", std::move(history)}};
}

// Unlike loadState, sets nothing aside: text that is not valid JSON, or JSON that is not an
// object, simply gives an empty State.
State decodeState(std::string_view text) {
  Json j = Json::parse(util::StripBOM(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return State{};
  return decodeJson(j);
}

// A missing or unreadable file quietly gives an empty State. Only an oversized file or one that is
// not a JSON object is moved aside and logged, so that the next write cannot replace its content.
State loadState(const fs::path& dir) {
  const fs::path path = dir / kStateFile;
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) return State{};
  if (size > kMaxFileBytes) {
    keepAside(path, "超过 16 MiB");
    return State{};
  }
  auto text = util::ReadFile(path, kMaxFileBytes);
  if (!text) return State{};
  Json j = Json::parse(util::StripBOM(*text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    keepAside(path, "不是完整的 JSON 对象");
    return State{};
  }
  return decodeJson(j);
}

// Formatting, indentation and the final line feed are left to encodeJSON.
std::string encodeState(const State& s) { return encodeJSON(ToJson(s)); }

}  // namespace th::chatai
