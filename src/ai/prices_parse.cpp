// The readers of the public price list and of the cache file, and the cost of a usage.
// Nothing here touches the network or the disk.
#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "ai/prices.h"
#include "ai/settings.h"
#include "util/clock.h"

namespace th::ai {

namespace {

constexpr size_t kMaxListBytes = 10 * 1024 * 1024;
constexpr size_t kMaxMembers = 50000;
constexpr size_t kMinEntries = 20;
constexpr size_t kMaxTiers = 16;
constexpr double kMaxRange = 1e9;

// A key is 1 to 200 printable ASCII bytes with no spaces. The same test guards both the downloaded
// list and the cache.
bool validModelKey(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool validProvider(std::string_view p) {
  // FullMatch anchors the pattern, so the whole name must consist of 1 to 64 of these characters.
  static const re2::RE2 re("[a-z0-9_.-]{1,64}");
  return re2::RE2::FullMatch(p, re);
}

// NaN and the infinities fail isfinite. Every price in this file must pass this check.
bool inUnit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

// A price: a JSON number (never a string, null or boolean) between 0 and 1.
std::optional<double> priceNum(const Json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!inUnit(d)) return std::nullopt;
  return d;
}

// An optional price: absent or unusable gives none, without rejecting the entry.
std::optional<double> optPrice(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? std::nullopt : priceNum(&*it);
}

const Json* member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

// A range bound: a number between 0 and 1e9, truncated.
std::optional<int64_t> rangeNum(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!std::isfinite(d) || d < 0 || d > kMaxRange) return std::nullopt;
  // Truncates toward zero: a bound of 128000.5 becomes 128000.
  return static_cast<int64_t>(d);
}

// Copies a price's base values into a tier starting at `from`; thresholdTiers builds its first
// tier on this.
Tier tierOf(const Price& p, int64_t from) {
  return Tier{.From = from,
              .Input = p.Input,
              .Output = p.Output,
              .CacheRead = p.CacheRead,
              .CacheWrite = p.CacheWrite,
              .Reasoning = p.Reasoning};
}

// `tiered_pricing`: a list of 1 to 16 ranges, the first starting at 0.
bool tieredEntry(const Json& list, Price* p) {
  if (!list.is_array() || list.empty() || list.size() > kMaxTiers) return false;
  std::vector<Tier> tiers;
  for (const Json& t : list) {
    if (!t.is_object()) return false;
    const Json* range = member(t, "range");
    if (range == nullptr || !range->is_array() || range->size() != 2) return false;
    auto lo = rangeNum((*range)[0]), hi = rangeNum((*range)[1]);
    auto in = priceNum(member(t, "input_cost_per_token"));
    auto out = priceNum(member(t, "output_cost_per_token"));
    // Each tier needs both bounds, with lo below hi, plus input and output prices. One bad tier
    // rejects the whole entry. The upper bound is only checked, never stored: a tier lasts until
    // the next tier's From.
    if (!lo || !hi || *lo >= *hi || !in || !out) return false;
    tiers.push_back(Tier{.From = *lo,
                         .Input = *in,
                         .Output = *out,
                         .CacheRead = optPrice(t, "cache_read_input_token_cost"),
                         .CacheWrite = optPrice(t, "cache_creation_input_token_cost"),
                         .Reasoning = optPrice(t, "output_cost_per_reasoning_token")});
  }
  // stable_sort keeps the list's own order for tiers that share a From.
  std::stable_sort(tiers.begin(), tiers.end(),
                   [](const Tier& a, const Tier& b) { return a.From < b.From; });
  // The lowest tier must start at 0. It becomes the base price, replacing any top-level input and
  // output.
  if (tiers.front().From != 0) return false;
  const Tier& first = tiers.front();
  p->Input = first.Input;
  p->Output = first.Output;
  // The first tier's optional prices replace the top-level ones only when it gives them, so a
  // top-level cache-read price survives a first tier that has none.
  if (first.CacheRead) p->CacheRead = first.CacheRead;
  if (first.CacheWrite) p->CacheWrite = first.CacheWrite;
  if (first.Reasoning) p->Reasoning = first.Reasoning;
  for (size_t i = 1; i < tiers.size(); ++i) {
    Tier t = tiers[i];
    // Later tiers take their missing optional prices from the base, not from the tier below them.
    if (!t.CacheRead) t.CacheRead = p->CacheRead;
    if (!t.CacheWrite) t.CacheWrite = p->CacheWrite;
    if (!t.Reasoning) t.Reasoning = p->Reasoning;
    p->Tiers.push_back(t);
  }
  return true;
}

// Members "<price>_above_<N>k_tokens" become tiers from N*1000+1 prompt tokens on, each
// carrying over the prices not repeated from the tier below.
void thresholdTiers(const Json& obj, Price* p) {
  static const re2::RE2 re(
      "(input_cost_per_token|output_cost_per_token|cache_read_input_token_cost|"
      "cache_creation_input_token_cost|output_cost_per_reasoning_token)_above_(\\d{1,5})k_"
      "tokens");
  std::map<int64_t, std::vector<std::pair<std::string, double>>> byN;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string field;
    int64_t n = 0;
    // The pattern allows 1 to 5 digits, so N is at most 99999, and N of 0 is skipped. A value that
    // fails priceNum drops only that one member.
    if (!re2::RE2::FullMatch(it.key(), re, &field, &n) || n <= 0) continue;
    if (auto v = priceNum(&it.value())) byN[n].emplace_back(field, *v);
  }
  // byN is ordered by N, so the tiers come out ascending. For example,
  // input_cost_per_token_above_200k_tokens alone gives a tier from 200001 that copies the base and
  // replaces only the input price.
  Tier prev = tierOf(*p, 0);
  for (const auto& [n, prices] : byN) {
    Tier t = prev;
    t.From = n * 1000 + 1;
    for (const auto& [field, v] : prices) {
      if (field == "input_cost_per_token") t.Input = v;
      if (field == "output_cost_per_token") t.Output = v;
      if (field == "cache_read_input_token_cost") t.CacheRead = v;
      if (field == "cache_creation_input_token_cost") t.CacheWrite = v;
      if (field == "output_cost_per_reasoning_token") t.Reasoning = v;
    }
    p->Tiers.push_back(t);
    // Each tier starts from the previous one, so a price set at 128k still applies at 200k unless
    // it is repeated there.
    prev = t;
  }
}

std::optional<Price> parseEntry(const Json& obj) {
  Price p;
  auto in = priceNum(member(obj, "input_cost_per_token"));
  auto out = priceNum(member(obj, "output_cost_per_token"));
  p.CacheRead = optPrice(obj, "cache_read_input_token_cost");
  // The cache-hit member is a fallback, used only when cache_read_input_token_cost is missing or
  // unusable.
  if (!p.CacheRead) p.CacheRead = optPrice(obj, "input_cost_per_token_cache_hit");
  p.CacheWrite = optPrice(obj, "cache_creation_input_token_cost");
  p.Reasoning = optPrice(obj, "output_cost_per_reasoning_token");
  // tiered_pricing takes over entirely. The top-level input and output are then not required,
  // threshold members are ignored, and an invalid list drops the entry rather than falling back to
  // them.
  if (const Json* tiered = member(obj, "tiered_pricing")) {
    if (!tieredEntry(*tiered, &p)) return std::nullopt;
    return p;
  }
  // Without tiered_pricing, both base prices are required.
  if (!in || !out) return std::nullopt;
  p.Input = *in;
  p.Output = *out;
  thresholdTiers(obj, &p);
  return p;
}

bool optInUnit(const std::optional<double>& v) { return !v || inUnit(*v); }

bool validPrice(const Price& p) {
  // Applies to cache entries the same ranges that ParsePrices enforces on the list, and adds
  // checks on the provider name and the tier count.
  if (!validProvider(p.Provider) || !inUnit(p.Input) || !inUnit(p.Output)) return false;
  if (!optInUnit(p.CacheRead) || !optInUnit(p.CacheWrite) || !optInUnit(p.Reasoning)) {
    return false;
  }
  if (p.Tiers.size() > kMaxTiers) return false;
  return std::all_of(p.Tiers.begin(), p.Tiers.end(), [](const Tier& t) {
    return t.From >= 0 && inUnit(t.Input) && inUnit(t.Output) && optInUnit(t.CacheRead) &&
           optInUnit(t.CacheWrite) && optInUnit(t.Reasoning);
  });
}

// Cache members are numbers when present; anything else drops the entry.
bool readNum(const Json& obj, const char* key, double* out) {
  const Json* v = member(obj, key);
  if (v == nullptr || !v->is_number()) return false;
  *out = v->get<double>();
  return true;
}
bool readOpt(const Json& obj, const char* key, std::optional<double>* out) {
  const Json* v = member(obj, key);
  // An absent or null optional member leaves the value unset and still succeeds. Any other
  // non-number fails the entry.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_number()) return false;
  *out = v->get<double>();
  return true;
}

std::optional<Price> readCached(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  Price p;
  const Json* prov = member(e, "p");
  if (prov == nullptr || !prov->is_string()) return std::nullopt;
  p.Provider = prov->get<std::string>();
  if (!readNum(e, "i", &p.Input) || !readNum(e, "o", &p.Output) ||
      !readOpt(e, "cr", &p.CacheRead) || !readOpt(e, "cw", &p.CacheWrite) ||
      !readOpt(e, "r", &p.Reasoning)) {
    return std::nullopt;
  }
  if (const Json* tiers = member(e, "t"); tiers != nullptr && !tiers->is_null()) {
    if (!tiers->is_array() || tiers->size() > kMaxTiers) return std::nullopt;
    for (const Json& t : *tiers) {
      Tier tier;
      const Json* f = member(t, "f");
      // A tier that is not an object, or whose f is missing or fails fitsInt64, drops the whole
      // entry.
      if (!t.is_object() || f == nullptr || !fitsInt64(*f)) return std::nullopt;
      tier.From = f->get<int64_t>();
      if (!readNum(t, "i", &tier.Input) || !readNum(t, "o", &tier.Output) ||
          !readOpt(t, "cr", &tier.CacheRead) || !readOpt(t, "cw", &tier.CacheWrite) ||
          !readOpt(t, "r", &tier.Reasoning)) {
        return std::nullopt;
      }
      p.Tiers.push_back(tier);
    }
  }
  // Ranges are checked only after everything is read, so any out-of-range value drops the entry.
  if (!validPrice(p)) return std::nullopt;
  return p;
}

}  // namespace

th::Result<PriceMap> ParsePrices(std::string_view data) {
  // The size is checked before parsing, so an oversized download is never parsed.
  if (data.size() > kMaxListBytes) return Errorf("价格文件太大（{} 字节）", data.size());
  auto doc = util::ParseJSON(data);
  if (!doc || !doc->is_object()) {
    std::string why = doc ? "不是 JSON 对象" : doc.error().message();
    // The wrapped error keeps the parser's own error as its cause, or a plain one when the text
    // parsed but is not an object.
    return Error::Wrap(fmt::format("价格文件不是合法的 JSON：{}", why),
                       doc ? Error(why) : doc.error());
  }
  if (doc->size() > kMaxMembers) return Errorf("价格文件的条目太多（{}）", doc->size());
  PriceMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const Json& v = it.value();
    // Unusable members are skipped rather than failing the list: bad keys, non-objects, modes
    // other than chat or responses, and invalid provider names just leave that model out.
    if (!validModelKey(it.key()) || !v.is_object()) continue;
    const Json* mode = member(v, "mode");
    if (mode == nullptr || !mode->is_string()) continue;
    if (auto m = mode->get_ref<const std::string&>(); m != "chat" && m != "responses") continue;
    const Json* prov = member(v, "litellm_provider");
    if (prov == nullptr || !prov->is_string() || !validProvider(prov->get<std::string>())) {
      continue;
    }
    auto price = parseEntry(v);
    if (!price) continue;
    // Provider is set after parsing, from the member validProvider has already accepted.
    price->Provider = prov->get<std::string>();
    out.emplace(it.key(), std::move(*price));
  }
  // Too few usable models rejects the list whole. finish then keeps the entries it already had.
  if (out.size() < kMinEntries) return Errorf("价格文件里有效的对话模型太少（{} 个）", out.size());
  return out;
}

// Short member names keep the cache small. Optional prices go through putOpt, and "t" is written
// only when tiers exist: the shape readCached reads back.
std::string encodePriceCache(const priceCache& c) {
  OrderedJson entries = OrderedJson::object();
  for (const auto& [key, p] : c.entries) {
    OrderedJson e;
    e["p"] = p.Provider;
    e["i"] = p.Input;
    e["o"] = p.Output;
    putOpt(e, "cr", p.CacheRead);
    putOpt(e, "cw", p.CacheWrite);
    putOpt(e, "r", p.Reasoning);
    if (!p.Tiers.empty()) {
      OrderedJson tiers = OrderedJson::array();
      for (const Tier& t : p.Tiers) {
        OrderedJson tj;
        tj["f"] = t.From;
        tj["i"] = t.Input;
        tj["o"] = t.Output;
        putOpt(tj, "cr", t.CacheRead);
        putOpt(tj, "cw", t.CacheWrite);
        putOpt(tj, "r", t.Reasoning);
        tiers.push_back(std::move(tj));
      }
      e["t"] = std::move(tiers);
    }
    entries[key] = std::move(e);
  }
  OrderedJson doc;
  doc["v"] = 1;
  doc["fetched"] = util::FormatRFC3339Nano(c.fetched);
  doc["entries"] = std::move(entries);
  return util::Dump(doc) + "\n";
}

th::Result<priceCache> decodePriceCache(std::string_view text) {
  auto doc = util::ParseJSON(text);
  if (!doc) return doc.error();
  const Json* v = doc->is_object() ? member(*doc, "v") : nullptr;
  // A non-object document, a missing v, or a version other than 1 is refused whole. The rest is
  // read leniently.
  if (v == nullptr || !fitsInt64(*v) || v->get<int64_t>() != 1) {
    return Error("不是第 1 版的价格缓存");
  }
  priceCache out;
  // A missing or non-string fetched leaves the zero time. A string that fails to parse fails the
  // whole decode.
  if (const Json* f = member(*doc, "fetched"); f != nullptr && f->is_string()) {
    auto t = util::ParseRFC3339(f->get<std::string>());
    if (!t) return t.error();
    out.fetched = *t;
  }
  const Json* entries = member(*doc, "entries");
  // Missing entries give an empty cache, not an error.
  if (entries == nullptr || !entries->is_object()) return out;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    if (!validModelKey(it.key())) continue;
    if (auto p = readCached(it.value())) out.entries.emplace(it.key(), std::move(*p));
  }
  return out;
}

double Price::Cost(const ai::Usage& u) const {
  double in = Input, out = Output;
  std::optional<double> cr = CacheRead, cw = CacheWrite, r = Reasoning;
  // The tier is chosen by the whole prompt size, cached tokens included.
  int64_t prompt = u.Input + u.CacheRead + u.CacheWrite;
  for (const Tier& t : Tiers) {
    // The tiers are ascending, so the last tier whose From is reached wins. A tier from 200001
    // applies to a 250000-token prompt but not to one of 200000.
    if (t.From > prompt) continue;
    in = t.Input;
    out = t.Output;
    cr = t.CacheRead;
    cw = t.CacheWrite;
    r = t.Reasoning;
  }
  // Cache reads and writes fall back to the chosen tier's input price.
  double amount = static_cast<double>(u.Input) * in +
                  static_cast<double>(u.CacheRead) * cr.value_or(in) +
                  static_cast<double>(u.CacheWrite) * cw.value_or(in);
  // Reasoning tokens are counted inside Output. With a reasoning price, Output 1000 and Reasoning
  // 400 give 400 tokens at r and 600 at out. Without a reasoning price, or with Reasoning above
  // Output, all output is billed at out.
  if (r && u.Reasoning > 0 && u.Output >= u.Reasoning) {
    amount +=
        static_cast<double>(u.Reasoning) * *r + static_cast<double>(u.Output - u.Reasoning) * out;
  } else {
    amount += static_cast<double>(u.Output) * out;
  }
  return amount;
}

}  // namespace th::ai
