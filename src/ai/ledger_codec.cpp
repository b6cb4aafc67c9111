// The ledger file's reader and writer, and the JSON forms of costs and totals.
#include "ai/ledger.h"
#include "ai/settings.h"

#include <cmath>

namespace th::ai {

namespace {

// Also true for an empty view; callers pass fixed-width slices.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Assumes digits only; called after digits() has checked the slice.
int toInt(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// "YYYY-MM-DD" naming a real calendar date.
bool validDayKey(std::string_view k) {
  if (k.size() != 10 || k[4] != '-' || k[7] != '-') return false;
  if (!digits(k.substr(0, 4)) || !digits(k.substr(5, 2)) || !digits(k.substr(8, 2))) {
    return false;
  }
  int y = toInt(k.substr(0, 4)), m = toInt(k.substr(5, 2)), d = toInt(k.substr(8, 2));
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  // Gregorian leap rule: 2024-02-29 passes, 2023-02-29 and 2100-02-29 fail.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int most = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= most;
}

bool readInt(const Json& obj, const char* key, int64_t* out) {
  auto it = obj.find(key);
  // A missing or null member keeps the default 0 and succeeds; a value outside int64 fails the
  // whole entry.
  if (it == obj.end() || it->is_null()) return true;
  if (!fitsInt64(*it)) return false;
  *out = it->get<int64_t>();
  return true;
}

std::optional<Totals> readTotals(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Totals t;
  if (!readInt(j, "requests", &t.Requests) || !readInt(j, "input", &t.Input) ||
      !readInt(j, "output", &t.Output) || !readInt(j, "cacheRead", &t.CacheRead) ||
      !readInt(j, "cacheWrite", &t.CacheWrite) || !readInt(j, "reasoning", &t.Reasoning) ||
      !readInt(j, "tokens", &t.Tokens) || !readInt(j, "estimated", &t.Estimated) ||
      !readInt(j, "unpriced", &t.Unpriced)) {
    // Any bad member drops only this feature's entry; decodeLedger keeps the rest of the day.
    return std::nullopt;
  }
  if (auto it = j.find("cost"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto c = it->begin(); c != it->end(); ++c) {
      // Cost amounts must be finite numbers, keyed by currency.
      if (!c->is_number() || !std::isfinite(c->get<double>())) return std::nullopt;
      t.Cost[c.key()] = c->get<double>();
    }
  }
  // Only the token total is required to be non-negative; it is the value Check compares with the
  // quota.
  if (t.Tokens < 0) return std::nullopt;
  return t;
}

}  // namespace

OrderedJson ToJson(const Cost& c) {
  OrderedJson j;
  j["amount"] = c.Amount;
  j["currency"] = c.Currency;
  j["source"] = c.Source;
  return j;
}

void Totals::add(const ai::Usage& u, const std::optional<ai::Cost>& c) {
  Requests++;
  Input += u.Input;
  Output += u.Output;
  CacheRead += u.CacheRead;
  CacheWrite += u.CacheWrite;
  Reasoning += u.Reasoning;
  // Reasoning tokens are tallied on their own but not added to Tokens: Input 100, Output 50,
  // CacheRead 20 and Reasoning 30 add 170.
  Tokens += u.Input + u.Output + u.CacheRead + u.CacheWrite;
  if (u.Estimated) Estimated++;
  if (!c) {
    Unpriced++;
  } else if (c->Source != "local") {
    Cost[c->Currency] += c->Amount;
  }
}

OrderedJson ToJson(const Totals& t) {
  OrderedJson j;
  j["requests"] = t.Requests;
  j["input"] = t.Input;
  j["output"] = t.Output;
  j["cacheRead"] = t.CacheRead;
  j["cacheWrite"] = t.CacheWrite;
  j["reasoning"] = t.Reasoning;
  j["tokens"] = t.Tokens;
  // Zero counters and an empty cost map are left out. readInt reads a missing member back as 0, so
  // the round trip keeps the values.
  if (t.Estimated != 0) j["estimated"] = t.Estimated;
  if (t.Unpriced != 0) j["unpriced"] = t.Unpriced;
  if (!t.Cost.empty()) {
    OrderedJson cost = OrderedJson::object();
    for (const auto& [cur, amount] : t.Cost) cost[cur] = amount;
    j["cost"] = std::move(cost);
  }
  return j;
}

th::Result<std::map<std::string, std::map<Feature, Totals>>> decodeLedger(std::string_view text) {
  auto doc = util::ParseJSON(text);
  // Text that cannot be parsed returns the parser's error; the version must be the integer 1.
  if (!doc) return doc.error();
  auto v = doc->is_object() ? doc->find("v") : doc->end();
  if (!doc->is_object() || v == doc->end() || !fitsInt64(*v) || v->get<int64_t>() != 1) {
    return Error("不是第 1 版的用量文件");
  }
  std::map<std::string, std::map<Feature, Totals>> out;
  auto days = doc->find("days");
  // A days member that is missing or not an object decodes as an empty ledger, not an error.
  if (days == doc->end() || !days->is_object()) return out;
  for (auto d = days->begin(); d != days->end(); ++d) {
    // Bad day keys, non-object days and unknown features are skipped. A day whose every entry was
    // dropped is still kept, empty.
    if (!validDayKey(d.key()) || !d->is_object()) continue;
    std::map<Feature, Totals> day;
    for (auto f = d->begin(); f != d->end(); ++f) {
      if (!validFeature(f.key())) continue;
      if (auto t = readTotals(f.value())) day[f.key()] = std::move(*t);
    }
    out[d.key()] = std::move(day);
  }
  return out;
}

std::string encodeLedger(const std::map<std::string, std::map<Feature, Totals>>& days) {
  OrderedJson jd = OrderedJson::object();
  for (const auto& [key, day] : days) {
    OrderedJson jf = OrderedJson::object();
    for (const auto& [f, t] : day) jf[f] = ToJson(t);
    jd[key] = std::move(jf);
  }
  OrderedJson doc;
  doc["v"] = 1;
  doc["days"] = std::move(jd);
  // OrderedJson keeps v before days; the text ends with a newline.
  return util::Dump(doc, 1) + "\n";
}

}  // namespace th::ai
