// The JSON forms of the service's records, with their keys in the page's order.
#include "ai/service.h"

namespace th::ai {

namespace {

// Emits every feature of kFeatures in that order, using zero Totals for features absent from the
// map, so the page always gets every key.
OrderedJson totalsByFeature(const std::map<Feature, Totals>& m) {
  OrderedJson j = OrderedJson::object();
  for (const char* f : kFeatures) {
    auto it = m.find(f);
    j[f] = ToJson(it == m.end() ? Totals{} : it->second);
  }
  return j;
}

}  // namespace

OrderedJson ToJson(const Current& c) {
  return OrderedJson{
      {"preset", c.preset}, {"protocol", c.protocol}, {"baseUrl", c.baseUrl}, {"model", c.model}};
}

// found is always written; other members appear only when set, non-empty or non-zero, so a price
// of exactly 0 is omitted.
OrderedJson ToJson(const ModelPrice& m) {
  OrderedJson j;
  j["found"] = m.found;
  if (m.local) j["local"] = true;
  if (!m.source.empty()) j["source"] = m.source;
  if (!m.currency.empty()) j["currency"] = m.currency;
  if (m.input != 0) j["input"] = m.input;
  if (m.output != 0) j["output"] = m.output;
  if (m.cacheRead) j["cacheRead"] = *m.cacheRead;
  if (m.cacheWrite) j["cacheWrite"] = *m.cacheWrite;
  if (m.tiered) j["tiered"] = true;
  if (!m.note.empty()) j["note"] = m.note;
  return j;
}

// Keys come out in insertion order, which is the order the page shows them.
OrderedJson ToJson(const View& v) {
  OrderedJson j;
  OrderedJson presets = OrderedJson::array();
  for (const Preset& p : v.presets) presets.push_back(ToJson(p));
  j["presets"] = std::move(presets);
  OrderedJson prov;
  prov["preset"] = v.provider.Preset;
  prov["protocol"] = v.provider.Protocol;
  prov["baseUrl"] = v.provider.BaseURL;
  prov["model"] = v.provider.Model;
  // maxOutput appears only when non-zero; eager and fallback come from the View's own flags, not
  // from the provider's optional fields.
  if (v.provider.MaxOutput != 0) prov["maxOutput"] = v.provider.MaxOutput;
  prov["effort"] = v.provider.Effort;
  prov["eager"] = v.eager;
  prov["fallback"] = v.fallback;
  j["provider"] = std::move(prov);
  j["keySet"] = v.keySet;
  j["keyBroken"] = v.keyBroken;
  j["enabled"] = v.enabled;
  if (!v.missing.empty()) j["missing"] = v.missing;
  OrderedJson quota = OrderedJson::object();
  // Only features present in quota are written; an absent feature means no limit.
  for (const auto& [f, q] : v.quota) quota[f] = q;
  j["quota"] = std::move(quota);
  j["today"] = totalsByFeature(v.today);
  j["month"] = totalsByFeature(v.month);
  j["priceNeeded"] = v.priceNeeded;
  j["prices"] = ToJson(v.prices);
  if (v.modelPrice) j["modelPrice"] = ToJson(*v.modelPrice);
  OrderedJson custom = OrderedJson::array();
  for (const CustomPrice& p : v.customPrices) custom.push_back(ToJson(p));
  j["customPrices"] = std::move(custom);
  j["lanAssistant"] = v.lanAssistant;
  j["local"] = v.local;
  return j;
}

// latencyMs, totalMs, tools and usage are always written; model, reply, error, hint and stop only
// when non-empty; eager and fallback only when known.
OrderedJson ToJson(const TestResult& r) {
  OrderedJson j;
  j["ok"] = r.ok;
  j["latencyMs"] = r.latencyMs;
  j["totalMs"] = r.totalMs;
  if (!r.model.empty()) j["model"] = r.model;
  j["tools"] = r.tools;
  if (!r.reply.empty()) j["reply"] = r.reply;
  j["usage"] = ToJson(r.usage);
  if (r.cost) j["cost"] = ToJson(*r.cost);
  if (r.eager) j["eager"] = *r.eager;
  if (r.fallback) j["fallback"] = *r.fallback;
  if (!r.error.empty()) j["error"] = r.error;
  if (!r.hint.empty()) j["hint"] = r.hint;
  if (!r.stop.empty()) j["stop"] = r.stop;
  return j;
}

}  // namespace th::ai
