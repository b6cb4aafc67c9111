// The JSON forms of the session records and the session file.
//
// A session file is outside input when it is read back: it may be cut, edited or made
// up. DecodeFile bounds its size and depth, reads every member leniently (a member of
// the wrong kind counts as absent) and never throws.

#include <algorithm>
#include <sstream>

#include "assistant/session.h"
#include "ai/rawjson.h"
#include "ops/raw_json.h"
#include "util/text.h"

namespace th::assistant {

namespace {

// Files over 64 MiB (64 << 20 bytes) are refused before any parsing starts.
constexpr size_t kMaxFileBytes = 64u << 20;
// One nesting bound is used both for the whole file and for every raw leaf written back, so a
// deeply nested document is refused rather than walked to any depth.
constexpr int kMaxDepth = 128;

std::string Time(util::SysTime t) { return util::FormatRFC3339Nano(t); }

// A raw JSON leaf of `text` when it is JSON, else `fallback`.
OrderedJson Raw(const std::string& text, OrderedJson fallback) {
  // Empty text has nothing to embed, so the caller's fallback is written instead; for args and
  // conv that fallback is an empty object.
  if (text.empty()) return fallback;
  ops::RawValue v;
  ops::RawParseError err;
  // Only text that passes the depth-bounded raw parse is embedded; anything else is replaced by
  // the fallback, so one bad string cannot make the written document invalid JSON.
  if (!ops::ParseRaw(text, &v, &err, kMaxDepth)) return fallback;
  // The leaf carries `text` itself rather than a re-serialised tree.
  return util::RawJSON(text);
}

// Lenient readers: a missing member or one of another kind gives the zero value.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Bool(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // Integers are taken as they are. A floating value is truncated, and one outside about ±9e18
  // (past int64) gives 0 instead of an overflowing cast: 3.9 → 3, 1e19 → 0.
  if (it->is_number_integer()) return it->get<int64_t>();
  double d = it->get<double>();
  return d > -9e18 && d < 9e18 ? static_cast<int64_t>(d) : 0;
}
const Json* Obj(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}
const Json* Arr(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? &*it : nullptr;
}
util::SysTime When(const Json& j, const char* key) {
  // An absent, non-string or unparsable time gives the zero SysTime{}, never an error.
  auto t = util::ParseRFC3339(Str(j, key));
  return t ? *t : util::SysTime{};
}
// A member kept as its JSON text; "" when absent.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  // Unlike Obj, any kind of value is kept as its dump; only absence and null give "". So "args": 5
  // becomes the text "5".
  return it == j.end() || it->is_null() ? std::string() : util::Dump(*it);
}

OrderedJson UsageJSON(const ai::Usage& u) { return ai::ToJson(u); }
// The member names read here must match what ai::ToJson writes in UsageJSON. Missing counters read
// as 0, and a missing flag reads as false.
ai::Usage ReadUsage(const Json& j) {
  ai::Usage u;
  u.Input = Int(j, "input");
  u.Output = Int(j, "output");
  u.CacheRead = Int(j, "cacheRead");
  u.CacheWrite = Int(j, "cacheWrite");
  u.Reasoning = Int(j, "reasoning");
  u.Estimated = Bool(j, "estimated");
  return u;
}

// Plan is always written (null when none). Consent and the end fields appear only when set, so an
// undecided card has no "outcome"; ReadProposal turns an absence back into "".
OrderedJson ProposalJSON(const ProposalView& p) {
  OrderedJson j;
  j["id"] = p.ID;
  j["op"] = p.Op;
  j["title"] = p.Title;
  j["level"] = p.Level;
  j["args"] = Raw(p.Args, OrderedJson::object());
  j["plan"] = p.Plan;
  if (!p.Consent.is_null()) j["consent"] = p.Consent;
  j["expires"] = Time(p.Expires);
  if (!p.Outcome.empty()) j["outcome"] = p.Outcome;
  if (!p.Reason.empty()) j["reason"] = p.Reason;
  if (!p.By.empty()) j["by"] = p.By;
  if (!p.Error.empty()) j["error"] = p.Error;
  return j;
}

ProposalView ReadProposal(const Json& j) {
  ProposalView p;
  p.ID = Str(j, "id");
  p.Op = Str(j, "op");
  p.Title = Str(j, "title");
  p.Level = Str(j, "level");
  // Only object args are taken; args of any other kind keep the default "{}".
  if (const Json* a = Obj(j, "args")) p.Args = util::Dump(*a);
  // The file is read as Json but the view holds OrderedJson, so plan and consent are re-parsed
  // from their dumps. A plan that is not an object stays null.
  if (auto it = j.find("plan"); it != j.end() && it->is_object()) p.Plan = OrderedJson::parse(util::Dump(*it));
  if (const Json* c = Obj(j, "consent")) p.Consent = OrderedJson::parse(util::Dump(*c));
  p.Expires = When(j, "expires");
  p.Outcome = Str(j, "outcome");
  p.Reason = Str(j, "reason");
  p.By = Str(j, "by");
  p.Error = Str(j, "error");
  return p;
}

ToolItem ReadToolItem(const Json& j) {
  ToolItem t;
  t.ID = Str(j, "id");
  t.Name = Str(j, "name");
  t.Op = Str(j, "op");
  t.Title = Str(j, "title");
  t.Level = Str(j, "level");
  std::string args = Text(j, "args");
  // Absent or null args keep the default "{}" rather than becoming empty text.
  if (!args.empty()) t.Args = args;
  t.Status = Str(j, "status");
  t.Error = Str(j, "error");
  t.Sent = Str(j, "sent");
  if (const Json* p = Obj(j, "proposal")) t.Proposal = ReadProposal(*p);
  return t;
}

Item ReadItem(const Json& j) {
  Item it;
  it.ID = Str(j, "id");
  it.Kind = Str(j, "kind");
  it.T = When(j, "t");
  it.Text = Str(j, "text");
  it.Sent = Str(j, "sent");
  it.Attach = Int(j, "attach");
  it.Masked = Bool(j, "masked");
  it.Withdrawn = Bool(j, "withdrawn");
  if (const Json* tools = Arr(j, "tools")) {
    for (const Json& t : *tools) {
      // Entries that are not objects are skipped, so one damaged tool entry does not lose the
      // whole item.
      if (t.is_object()) it.Tools.push_back(ReadToolItem(t));
    }
  }
  if (const Json* u = Obj(j, "usage")) it.Usage = ReadUsage(*u);
  if (const Json* c = Obj(j, "cost")) {
    ai::Cost cost;
    // Any number kind is accepted for the amount; without one, ai::Cost keeps its default.
    if (auto a = c->find("amount"); a != c->end() && a->is_number()) cost.Amount = a->get<double>();
    cost.Currency = Str(*c, "currency");
    cost.Source = Str(*c, "source");
    it.Cost = cost;
  }
  it.Model = Str(j, "model");
  it.Partial = Bool(j, "partial");
  it.Level = Str(j, "level");
  return it;
}

OrderedJson WaitJSON(const Wait& w) {
  OrderedJson j;
  j["item"] = w.Item;
  OrderedJson calls = OrderedJson::array();
  for (const ai::ToolCall& c : w.Calls) calls.push_back(ai::ToJson(c));
  j["calls"] = std::move(calls);
  OrderedJson results = OrderedJson::object();
  for (const auto& [id, r] : w.Results) {
    results[id] = OrderedJson{{"id", r.ID}, {"content", r.Content}, {"isError", r.IsError}};
  }
  j["results"] = std::move(results);
  // The std::map members are written as JSON objects, and the counters are written as they are.
  j["props"] = w.Props;
  j["tools"] = w.Tools;
  j["rounds"] = w.Rounds;
  return j;
}

Wait ReadWait(const Json& j) {
  Wait w;
  w.Item = Str(j, "item");
  if (const Json* calls = Arr(j, "calls")) {
    for (const Json& c : *calls) {
      // Calls keep their file order, which resultsInOrder follows; entries that are not objects
      // are dropped.
      if (!c.is_object()) continue;
      ai::ToolCall call;
      call.ID = Str(c, "id");
      call.Name = Str(c, "name");
      // Args are taken only when they are an object; otherwise call.Args keeps ai::ToolCall's
      // default.
      if (const Json* a = Obj(c, "args")) call.Args = util::Dump(*a);
      call.Raw = Str(c, "raw");
      call.Bad = Str(c, "bad");
      w.Calls.push_back(std::move(call));
    }
  }
  if (const Json* results = Obj(j, "results")) {
    for (const auto& [id, r] : results->items()) {
      if (!r.is_object()) continue;
      // Results are filed under the object's key, not under their inner "id". The two can differ
      // in an edited file.
      w.Results[id] = ai::ToolResult{Str(r, "id"), Str(r, "content"), Bool(r, "isError")};
    }
  }
  if (const Json* props = Obj(j, "props")) {
    for (const auto& [id, call] : props->items()) {
      if (call.is_string()) w.Props[id] = call.get<std::string>();
    }
  }
  // The counters become s->used and s->rounds when the round is resumed, so an edited file is held
  // to [0, 1000]: -5 → 0, 5000 → 1000.
  w.Tools = static_cast<int>(std::clamp<int64_t>(Int(j, "tools"), 0, 1000));
  w.Rounds = static_cast<int>(std::clamp<int64_t>(Int(j, "rounds"), 0, 1000));
  return w;
}

}  // namespace

// id, name and status are always written. Op, title and level appear only for a known tool. "sent"
// appears only with `withSent`, so the page's events never carry the exact text given to the
// model, while the file keeps it.
OrderedJson ToolItemJSON(const ToolItem& t, bool withSent) {
  OrderedJson j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  if (!t.Op.empty()) j["op"] = t.Op;
  if (!t.Title.empty()) j["title"] = t.Title;
  if (!t.Level.empty()) j["level"] = t.Level;
  // Args reach here as raw JSON text; text that does not parse is written as {}.
  if (!t.Args.empty()) j["args"] = Raw(t.Args, OrderedJson::object());
  j["status"] = t.Status;
  if (!t.Error.empty()) j["error"] = t.Error;
  if (withSent && !t.Sent.empty()) j["sent"] = t.Sent;
  if (t.Proposal) j["proposal"] = ProposalJSON(*t.Proposal);
  return j;
}

// Events always drop the sent texts.
OrderedJson ItemEvent(const Item& it) { return OrderedJson{{"type", "item"}, {"item", ItemJSON(it, false)}}; }

// Zero, false and empty fields are left out. ReadItem's lenient readers turn those absences back
// into the same zero values, so a save and load keeps the item.
OrderedJson ItemJSON(const Item& it, bool withSent) {
  OrderedJson j;
  j["id"] = it.ID;
  j["kind"] = it.Kind;
  j["t"] = Time(it.T);
  if (!it.Text.empty()) j["text"] = it.Text;
  if (withSent && !it.Sent.empty()) j["sent"] = it.Sent;
  // Attach is nonzero only for a message that carried the diagnostic pack; it holds the pack's
  // length in runes.
  if (it.Attach != 0) j["attach"] = it.Attach;
  if (it.Masked) j["masked"] = true;
  if (it.Withdrawn) j["withdrawn"] = true;
  if (!it.Tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const ToolItem& t : it.Tools) tools.push_back(ToolItemJSON(t, withSent));
    j["tools"] = std::move(tools);
  }
  if (it.Usage) j["usage"] = UsageJSON(*it.Usage);
  if (it.Cost) j["cost"] = ai::ToJson(*it.Cost);
  if (!it.Model.empty()) j["model"] = it.Model;
  if (it.Partial) j["partial"] = true;
  if (!it.Level.empty()) j["level"] = it.Level;
  return j;
}

// DecodeFile accepts only "v" equal to the integer 1, so this value and that check must change
// together.
std::string EncodeFile(const Session& s, const std::string& conv) {
  OrderedJson j;
  j["v"] = 1;
  j["id"] = s.ID;
  j["title"] = s.Title;
  if (!s.Inst.empty()) j["inst"] = s.Inst;
  j["created"] = Time(s.Created);
  j["updated"] = Time(s.Updated);
  j["origin"] = OrderedJson{{"local", s.Origin.Local}, {"actor", s.Origin.Actor}};
  j["ai"] = OrderedJson{{"preset", s.AI.preset}, {"protocol", s.AI.protocol}, {"baseUrl", s.AI.baseUrl},
                        {"model", s.AI.model}};
  // The tool-name → operation map is saved, so a loaded session keeps the tool set it was made
  // with.
  j["tools"] = s.Tools;
  OrderedJson items = OrderedJson::array();
  for (const Item& it : s.Items) items.push_back(ItemJSON(it, true));
  j["items"] = std::move(items);
  if (s.Wait) j["wait"] = WaitJSON(*s.Wait);
  if (s.Long) j["long"] = true;
  // The conversation's text is embedded byte for byte when it parses, so DecodeFile's GetExact can
  // give those same bytes back to LoadConversation.
  j["conv"] = Raw(conv, OrderedJson::object());
  j["nextId"] = s.nextID;
  return util::Dump(j) + "\n";
}

// Every refusal returns the same `bad` error, except a LoadConversation failure, which keeps its
// own error.
Result<std::shared_ptr<Session>> DecodeFile(std::string_view text) {
  const Error bad("会话文件格式不对");
  if (text.size() > kMaxFileBytes) return bad;
  // The raw reader bounds the depth before the tree reader sees the text.
  ops::RawValue check;
  ops::RawParseError perr;
  // Both parses strip a BOM. The raw parse also requires a top-level object.
  if (!ops::ParseRaw(util::StripBOM(text), &check, &perr, kMaxDepth) || !check.is_object()) return bad;
  // allow_exceptions is false, so malformed text gives a discarded value instead of throwing.
  Json j = Json::parse(util::StripBOM(text), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad;
  auto v = j.find("v");
  // "v" must be the integer 1; 1.0 or "1" is refused.
  if (v == j.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return bad;
  auto s = std::make_shared<Session>();
  s->ID = Str(j, "id");
  auto conv = j.find("conv");
  // An id and a non-null conv are the only required members; everything else falls back to zero
  // values.
  if (s->ID.empty() || conv == j.end() || conv->is_null()) return bad;
  s->Title = Str(j, "title");
  s->Inst = Str(j, "inst");
  s->Created = When(j, "created");
  s->Updated = When(j, "updated");
  if (const Json* o = Obj(j, "origin")) s->Origin = {Bool(*o, "local"), Str(*o, "actor")};
  if (const Json* a = Obj(j, "ai")) {
    s->AI = {Str(*a, "preset"), Str(*a, "protocol"), Str(*a, "baseUrl"), Str(*a, "model")};
  }
  if (const Json* tools = Obj(j, "tools")) {
    for (const auto& [name, op] : tools->items()) {
      if (op.is_string()) s->Tools[name] = op.get<std::string>();
    }
  }
  if (const Json* items = Arr(j, "items")) {
    for (const Json& it : *items) {
      if (it.is_object()) s->Items.push_back(ReadItem(it));
    }
  }
  if (const Json* w = Obj(j, "wait")) s->Wait = ReadWait(*w);
  s->Long = Bool(j, "long");
  // A negative or missing nextId becomes 0.
  s->nextID = std::max<int64_t>(0, Int(j, "nextId"));
  // The conversation is read from its own bytes: its messages are re-sent exactly as
  // they were first sent, so that the provider's prompt cache still matches.
  std::string_view doc = ai::rawjson::Trim(util::StripBOM(text));
  // The conv member is cut out of the original bytes, not taken from the parsed tree, whose
  // re-serialisation could differ.
  std::string_view convRaw = ai::rawjson::Object(doc).GetExact("conv");
  if (convRaw.empty()) return bad;
  std::istringstream in{std::string(convRaw)};
  auto loaded = ai::LoadConversation(in);
  if (!loaded) return loaded.error();
  // A conversation that would not be written back as JSON (a tool without its schema,
  // for one) is refused now rather than lost at the next save.
  std::ostringstream saved;
  // Saving the loaded conversation checks that it can be written again; the saved form must also
  // pass the depth-bounded parse, since EncodeFile's Raw would otherwise write {} in its place.
  if (!loaded->Save(saved)) return bad;
  ops::RawValue back;
  if (!ops::ParseRaw(saved.str(), &back, &perr, kMaxDepth)) return bad;
  // The conversation is moved in only after every check has passed.
  s->conv = std::move(*loaded);
  return s;
}

}  // namespace th::assistant
