// Decoding the mod's JSON records: one Reader walks the members of an object and keeps
// the first fault, so each record's decoder is a list of its members.
#include "companion/records.h"

#include <fmt/format.h>

#include <limits>

#include "companion/frames.h"

namespace th::companion {

namespace {

// A JSON integer that fits 64 signed bits; nothing for anything else (1.0 included).
std::optional<int64_t> AsInt64(const OrderedJson& v) {
  // The unsigned case comes first so that values above INT64_MAX, such as 2^63, give nullopt
  // instead of wrapping to a negative number.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Wraps a borrowed JSON object, which must outlive the Reader. The first fault sticks: after it,
// Member returns nullptr, later calls do nothing, and Done returns that fault instead of the
// value.
class Reader {
 public:
  explicit Reader(const OrderedJson& obj) : obj_(obj) {
    // A non-object is recorded at construction, and Member then stops before calling find on it.
    if (!obj.is_object()) err_ = Error("不是 JSON 对象");
  }

  void Int(const char* key, int64_t* out) {
    // A missing or null member leaves *out at the caller's default.
    if (const OrderedJson* v = Member(key)) Integer(key, *v, out);
  }
  void OptInt(const char* key, std::optional<int64_t>* out) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    int64_t n = 0;
    // The optional stays empty when the member is missing; a non-integer records a fault and
    // leaves it empty.
    if (Integer(key, *v, &n)) *out = n;
  }
  void Float(const char* key, double* out) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    // Any JSON number is accepted, integers included, and read as a double.
    if (!v->is_number()) return Wrong(key);
    *out = v->get<double>();
  }
  void Bool(const char* key, bool* out) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return Wrong(key);
    *out = v->get<bool>();
  }
  void Str(const char* key, std::string* out) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Wrong(key);
    *out = CleanModText(v->get_ref<const std::string&>());
  }
  void Strs(const char* key, std::vector<std::string>* out) {
    // A single non-string element fails the whole key, for example "attackDeny：不是字符串".
    List<std::string>(key, out, [](const OrderedJson& e) -> Result<std::string> {
      if (!e.is_string()) return Error("不是字符串");
      return CleanModText(e.get_ref<const std::string&>());
    });
  }
  void Raw(const char* key, std::optional<OrderedJson>* out) {
    // Unlike the other readers, this bypasses Member: a null member is stored as null, and it
    // still reads after a fault; the is_object guard keeps find off a non-object.
    auto it = obj_.is_object() ? obj_.find(key) : obj_.end();
    if (it != obj_.end()) *out = *it;
  }
  template <typename T, typename Decode>
  void Rec(const char* key, std::optional<T>* out, Decode decode) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    // The decoder's error is wrapped with the key in front, so nested faults read as a path.
    auto got = decode(*v);
    if (!got) return Fail(key, got.error());
    *out = std::move(*got);
  }
  template <typename T, typename Decode>
  void List(const char* key, std::vector<T>* out, Decode decode) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Wrong(key);
    // Existing entries are cleared first; on a failing element, the entries decoded before it
    // remain, but Done returns the fault.
    out->clear();
    for (const OrderedJson& e : *v) {
      auto got = decode(e);
      if (!got) return Fail(key, got.error());
      out->push_back(std::move(*got));
    }
  }
  // A member that is not a record of its own (a list of texts, a corner).
  template <typename T, typename Decode>
  void Value(const char* key, T* out, Decode decode) {
    const OrderedJson* v = Member(key);
    if (v == nullptr) return;
    auto got = decode(*v);
    // The same as Rec, except the result is written into a plain member instead of an optional.
    if (!got) return Fail(key, got.error());
    *out = std::move(*got);
  }

  template <typename T>
  Result<T> Done(T value) const {
    // The value is discarded when any earlier call faulted.
    if (err_) return *err_;
    return value;
  }

 private:
  // The member, or nullptr when it is missing or null (or after a fault).
  const OrderedJson* Member(const char* key) const {
    if (err_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  bool Integer(const char* key, const OrderedJson& v, int64_t* out) {
    std::optional<int64_t> n = AsInt64(v);
    if (!n) {
      Wrong(key);
      return false;
    }
    *out = *n;
    return true;
  }
  void Wrong(const char* key) {
    // Later faults are dropped, so the message names the first bad key only.
    if (!err_) err_ = Error(fmt::format("{} 的类型不对", key));
  }
  void Fail(const char* key, const Error& cause) {
    // The message reads "key：cause" and keeps the cause attached.
    if (!err_) err_ = Error::Wrap(fmt::format("{}：{}", key, cause.message()), cause);
  }

  const OrderedJson& obj_;
  std::optional<Error> err_;
};

Result<OrderedJson> Parse(std::string_view json) {
  // Nesting is capped while parsing, and the top level must be an object for the Reader-based
  // decoders.
  auto j = util::ParseOrderedJSON(json, kMaxNesting);
  if (!j) return j.error();
  if (!j->is_object()) return Error("不是 JSON 对象");
  return std::move(*j);
}

Result<Pos> DecodePos(const OrderedJson& j) {
  Pos p;
  Reader r(j);
  r.Str("dim", &p.dim);
  r.Float("x", &p.x);
  r.Float("y", &p.y);
  r.Float("z", &p.z);
  return r.Done(std::move(p));
}

// x, y, z: missing ones stay 0 and extra ones are ignored, as the mod's own reader does.
Result<std::array<int64_t, 3>> DecodeCorner(const OrderedJson& j) {
  // For example, [1,2] gives {1,2,0}, [1,2,3,4] gives {1,2,3}, and [1.5] fails because 1.5 is not
  // an integer.
  if (!j.is_array()) return Error("要是坐标的列表");
  std::array<int64_t, 3> out{};
  for (size_t i = 0; i < j.size() && i < 3; ++i) {
    std::optional<int64_t> n = AsInt64(j[i]);
    if (!n) return Error("坐标要是整数");
    out[i] = *n;
  }
  return out;
}

Result<Zone> DecodeZone(const OrderedJson& j) {
  Zone z;
  Reader r(j);
  r.Str("name", &z.name);
  r.Str("dim", &z.dim);
  r.Value("min", &z.min, DecodeCorner);
  r.Value("max", &z.max, DecodeCorner);
  return r.Done(std::move(z));
}

Result<ModConfig> DecodeModConfig(const OrderedJson& j) {
  ModConfig m;
  Reader r(j);
  r.Int("maxCompanions", &m.maxCompanions);
  r.Strs("attackDeny", &m.attackDeny);
  r.List("zones", &m.zones, DecodeZone);
  r.Value("problems", &m.problems, DecodeTexts);
  return r.Done(std::move(m));
}

Result<ItemSlot> DecodeItemSlot(const OrderedJson& j) {
  ItemSlot s;
  Reader r(j);
  r.Int("slot", &s.slot);
  r.Str("item", &s.item);
  r.Int("count", &s.count);
  return r.Done(std::move(s));
}

// The outcome members shared by a result record and a task-finished event.
template <typename T>
void ReadOutcome(Reader& r, T* out) {
  r.Str("result", &out->result);
  r.Str("detail", &out->detail);
  r.Float("seconds", &out->seconds);
  r.Rec("pos", &out->pos, DecodePos);
  r.OptInt("have", &out->have);
  r.OptInt("gained", &out->gained);
  r.OptInt("want", &out->want);
  r.OptInt("killed", &out->killed);
  r.OptInt("given", &out->given);
}

Result<TaskResult> DecodeTaskResult(const OrderedJson& j) {
  TaskResult t;
  Reader r(j);
  // The task may be a full object or a bare id; see DecodeTaskRef.
  r.Rec("task", &t.task, DecodeTaskRef);
  ReadOutcome(r, &t);
  r.Int("at", &t.at);
  return r.Done(std::move(t));
}

}  // namespace

Result<std::vector<std::string>> DecodeTexts(const OrderedJson& j) {
  std::vector<std::string> out;
  // Null counts as an empty list.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error("要是一个列表");
  for (const OrderedJson& e : j) {
    if (e.is_string()) {
      out.push_back(CleanModText(e.get_ref<const std::string&>()));
      continue;
    }
    std::optional<std::string> text;
    if (e.is_object()) {
      // Takes the first of these keys that holds a non-empty string: {"error":"boom"} gives
      // "boom", while {"code":3} falls through and is dumped whole as JSON text.
      for (const char* key : {"message", "error", "detail", "text"}) {
        auto it = e.find(key);
        if (it != e.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
          text = it->get<std::string>();
          break;
        }
      }
    }
    // Numbers, booleans and nested arrays are also kept, as their dumped JSON text.
    out.push_back(CleanModText(text ? *text : util::Dump(e)));
  }
  return out;
}

// Arguments as sent, every text in them (names included) cleaned as the mod's other
// texts are: they reach the event list and the AI's prompt.
OrderedJson CleanArgs(const OrderedJson& v) {
  // Recurses through arrays and objects, cleaning object keys as well as string values.
  if (v.is_string()) return CleanModText(v.get_ref<const std::string&>());
  if (v.is_array()) {
    OrderedJson out = OrderedJson::array();
    for (const OrderedJson& e : v) out.push_back(CleanArgs(e));
    return out;
  }
  if (v.is_object()) {
    OrderedJson out = OrderedJson::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[CleanModText(it.key())] = CleanArgs(*it);
    return out;
  }
  // Numbers, booleans and null are returned unchanged.
  return v;
}

Result<Task> DecodeTask(const OrderedJson& j) {
  Task t;
  Reader r(j);
  r.Int("id", &t.id);
  r.Int("companion", &t.companion);
  r.Str("op", &t.op);
  r.Raw("args", &t.args);
  // args is read raw, so null survives as null, and it is cleaned only after it is read.
  if (t.args) *t.args = CleanArgs(*t.args);
  r.Int("timeout", &t.timeout);
  r.Int("startedAt", &t.startedAt);
  r.Str("command", &t.command);
  return r.Done(std::move(t));
}

Result<TaskRef> DecodeTaskRef(const OrderedJson& j) {
  TaskRef ref;
  if (j.is_object()) {
    auto t = DecodeTask(j);
    if (!t) return t.error();
    // An object fills the whole Task part of the ref; a bare number sets only id.
    static_cast<Task&>(ref) = std::move(*t);
    return ref;
  }
  std::optional<int64_t> id = AsInt64(j);
  // A string such as "42" is rejected; only a JSON integer that fits 64 bits is accepted as an id.
  if (!id) return Error("任务要是对象或者编号");
  ref.id = *id;
  return ref;
}

Result<Companion> DecodeCompanion(const OrderedJson& j) {
  Companion c;
  Reader r(j);
  r.Int("id", &c.id);
  r.Str("uuid", &c.uuid);
  r.Str("name", &c.name);
  r.Str("owner", &c.owner);
  r.Str("ownerUuid", &c.ownerUuid);
  r.Str("tag", &c.tag);
  r.Str("dim", &c.dim);
  r.Float("x", &c.x);
  r.Float("y", &c.y);
  r.Float("z", &c.z);
  r.Float("health", &c.health);
  r.Float("maxHealth", &c.maxHealth);
  r.Str("state", &c.state);
  r.Rec("task", &c.task, DecodeTask);
  r.Rec("lastResult", &c.lastResult, DecodeTaskResult);
  r.Str("engineTask", &c.engineTask);
  r.List("inventory", &c.inventory, DecodeItemSlot);
  r.OptInt("selectedSlot", &c.selectedSlot);
  return r.Done(std::move(c));
}

Result<Welcome> DecodeWelcome(std::string_view json) {
  auto j = Parse(json);
  if (!j) return j.error();
  Welcome w;
  Reader r(*j);
  r.Int("protocol", &w.protocol);
  r.Str("session", &w.session);
  r.Str("mod", &w.mod);
  r.Str("loader", &w.loader);
  r.Str("minecraft", &w.minecraft);
  r.Str("playerEngine", &w.playerEngine);
  r.Strs("ops", &w.ops);
  r.Strs("events", &w.events);
  r.Strs("features", &w.features);
  std::optional<Limits> limits;
  r.Rec("limits", &limits, [](const OrderedJson& v) -> Result<Limits> {
    Limits l;
    Reader lr(v);
    lr.Int("maxCount", &l.maxCount);
    lr.Int("maxText", &l.maxText);
    lr.Int("maxName", &l.maxName);
    lr.Int("maxZones", &l.maxZones);
    return lr.Done(l);
  });
  // The limits are decoded into a local and copied only when present, so w.limits keeps its
  // defaults when the member is missing or null.
  if (limits) w.limits = *limits;
  r.Rec("config", &w.config, DecodeModConfig);
  r.List("companions", &w.companions, DecodeCompanion);
  return r.Done(std::move(w));
}

Result<Event> DecodeEvent(std::string_view json) {
  auto j = Parse(json);
  if (!j) return j.error();
  Event e;
  Reader r(*j);
  r.Str("event", &e.event);
  r.Int("companion", &e.companion);
  r.Rec("info", &e.info, DecodeCompanion);
  r.Rec("task", &e.task, DecodeTaskRef);
  // The outcome members are read from the event itself, not from a nested record.
  ReadOutcome(r, &e);
  r.Str("reason", &e.reason);
  r.Str("uuid", &e.uuid);
  r.Str("name", &e.name);
  r.Str("cause", &e.cause);
  r.Rec("config", &e.config, DecodeModConfig);
  return r.Done(std::move(e));
}

Result<StatusReport> DecodeStatus(std::string_view json) {
  auto j = Parse(json);
  if (!j) return j.error();
  StatusReport s;
  Reader r(*j);
  r.List("companions", &s.companions, DecodeCompanion);
  return r.Done(std::move(s));
}

Result<Response> DecodeResponse(std::string_view json) {
  auto j = Parse(json);
  if (!j) return j.error();
  Response resp;
  Reader r(*j);
  std::optional<OrderedJson> id;
  // The id is kept as raw JSON of any type; ResponseID turns it into an integer later.
  r.Raw("id", &id);
  r.Bool("ok", &resp.ok);
  r.Str("code", &resp.code);
  r.Str("error", &resp.error);
  if (id) resp.id = std::move(*id);
  auto done = r.Done(std::move(resp));
  // The body is moved only after Done, because the Reader still refers to *j until then; it holds
  // the whole parsed object, and only on success.
  if (done) done->body = std::move(*j);
  return done;
}

// A non-integer id, such as a string or 1.0, gives nullopt.
std::optional<int64_t> ResponseID(const Response& r) { return AsInt64(r.id); }

}  // namespace th::companion
