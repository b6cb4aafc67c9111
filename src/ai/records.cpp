/*
 * Turns the AI records into ordered JSON and checks protocol and feature names against the fixed
 * lists in records.h. Each ToJson writes its keys in one fixed order and leaves out members that
 * are empty, zero or false, so the output carries only what a record holds. The Result form is
 * built from the ToolCall and Usage forms, and each attempt nests its own usage object.
 */
#include "ai/records.h"

namespace th::ai {

bool validProtocol(std::string_view p) { return p == kOpenAI || p == kAnthropic; }

bool validFeature(std::string_view f) {
  for (std::string_view known : kFeatures) {
    if (f == known) return true;
  }
  return false;
}

OrderedJson ToJson(const ToolCall& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  // When the parse gives no value, "args" becomes an empty object rather than the text, so readers
  // always find an object there.
  auto args = util::ParseOrderedJSON(c.Args);
  j["args"] = args ? std::move(*args) : OrderedJson::object();
  if (!c.Raw.empty()) j["raw"] = c.Raw;
  if (!c.Bad.empty()) j["bad"] = c.Bad;
  return j;
}

OrderedJson ToJson(const Usage& u) {
  OrderedJson j;
  // Input and output are written even when zero, unlike the cache and reasoning counts below.
  j["input"] = u.Input;
  j["output"] = u.Output;
  if (u.CacheRead != 0) j["cacheRead"] = u.CacheRead;
  if (u.CacheWrite != 0) j["cacheWrite"] = u.CacheWrite;
  if (u.Reasoning != 0) j["reasoning"] = u.Reasoning;
  if (u.Estimated) j["estimated"] = true;
  return j;
}

OrderedJson ToJson(const Result& r) {
  OrderedJson j;
  j["text"] = r.Text;
  if (!r.Reasoning.empty()) j["reasoning"] = r.Reasoning;
  if (!r.ToolCalls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const ToolCall& c : r.ToolCalls) calls.push_back(ToJson(c));
    j["toolCalls"] = std::move(calls);
  }
  // Stop is always written, so an empty reason still gives "stop":"".
  j["stop"] = r.Stop;
  if (!r.StopRaw.empty()) j["stopRaw"] = r.StopRaw;
  // A refusal with neither category nor explanation still appears, as "refusal":{}.
  if (r.Refusal) {
    OrderedJson ref = OrderedJson::object();
    if (!r.Refusal->Category.empty()) ref["category"] = r.Refusal->Category;
    if (!r.Refusal->Explanation.empty()) ref["explanation"] = r.Refusal->Explanation;
    j["refusal"] = std::move(ref);
  }
  if (!r.Model.empty()) j["model"] = r.Model;
  j["usage"] = ToJson(r.Usage);
  if (!r.Attempts.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const Attempt& a : r.Attempts) {
      OrderedJson x;
      x["model"] = a.Model;
      if (a.Fallback) x["fallback"] = true;
      x["usage"] = ToJson(a.Usage);
      list.push_back(std::move(x));
    }
    j["attempts"] = std::move(list);
  }
  if (r.Partial) j["partial"] = true;
  return j;
}

OrderedJson ToJson(const Event& e) {
  OrderedJson j;
  j["type"] = e.Type;
  if (!e.Text.empty()) j["text"] = e.Text;
  // Index 0 is left out, so a reader must take a missing index as 0.
  if (e.Index != 0) j["index"] = e.Index;
  if (e.Tool) j["tool"] = ToJson(*e.Tool);
  if (e.Usage) j["usage"] = ToJson(*e.Usage);
  if (!e.Model.empty()) j["model"] = e.Model;
  if (e.Attempt != 0) j["attempt"] = e.Attempt;
  if (!e.Err.empty()) j["err"] = e.Err;
  return j;
}

OrderedJson ToJson(const Model& m) {
  OrderedJson j;
  j["id"] = m.ID;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.MaxOutput != 0) j["maxOutput"] = m.MaxOutput;
  return j;
}

}  // namespace th::ai
