/*
 * Reads, writes and checks the AI settings record. decodeSettings parses settings.json with a
 * strict member reader: an absent or null member keeps its default, and any other wrong type fails
 * the whole file. encodeSettings writes back only members that differ from their defaults.
 * sanitize then cleans a decoded record against the preset list, and missingWith reports the first
 * thing still needed before the AI can be used. checkCustomPrice, hasControl and validEffort are
 * shared by this loader and by the service's setters.
 */
#include "ai/settings.h"

#include <cmath>

#include "ai/client.h"
#include "platform/words.h"
#include "util/text.h"

namespace th::ai {

namespace {

// Upper bound on each entered price figure, per million tokens.
constexpr double kMaxUnitPrice = 100000;

// Readers of one member with the file's types; a member of another type fails the file.
struct reader {
  // Held by reference, so a reader must not outlive the parsed document it reads.
  const Json& obj;
  // Cleared by any mistyped member; callers check it once, after all their reads.
  bool ok = true;

  // A null member is treated exactly like an absent one, so it leaves the default in place.
  const Json* find(const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  void str(const char* key, std::string* out) {
    // On a type mismatch the output keeps its previous value and only ok is cleared.
    if (const Json* v = find(key)) v->is_string() ? void(*out = v->get<std::string>()) : fail();
  }
  void integer(const char* key, int64_t* out) {
    // Accepts only integers within int64_t range; 2.5, or an unsigned value above INT64_MAX,
    // fails.
    if (const Json* v = find(key)) fitsInt64(*v) ? void(*out = v->get<int64_t>()) : fail();
  }
  void number(const char* key, double* out) {
    if (const Json* v = find(key)) v->is_number() ? void(*out = v->get<double>()) : fail();
  }
  void optNumber(const char* key, std::optional<double>* out) {
    if (const Json* v = find(key)) v->is_number() ? void(*out = v->get<double>()) : fail();
  }
  void optBool(const char* key, std::optional<bool>* out) {
    if (const Json* v = find(key)) v->is_boolean() ? void(*out = v->get<bool>()) : fail();
  }
  void fail() { ok = false; }
};

bool priceInRange(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxUnitPrice; }

}  // namespace

bool fitsInt64(const Json& v) {
  // Unsigned values are bounded explicitly: 9223372036854775807 passes and 9223372036854775808
  // fails; signed integers always fit.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t(INT64_MAX);
  return v.is_number_integer();
}

bool hasControl(std::string_view s, bool blanks) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t len = 1;
    // Invalid UTF-8 is taken as U+FFFD, which is not a control character; len starts at 1 for that
    // case.
    if (!util::DecodeRune(s, i, &r, &len)) r = 0xFFFD;
    // Covers the C0 range, DEL and the C1 range, plus the plain space when blanks is set.
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F) || (blanks && r == ' ')) return true;
    i += len;
  }
  return false;
}

Price CustomPrice::price() const {
  // Converts per-million figures to per-token figures: 3.0 per million becomes 0.000003.
  Price p{.Input = Input / 1e6, .Output = Output / 1e6};
  if (CacheRead) p.CacheRead = *CacheRead / 1e6;
  if (CacheWrite) p.CacheWrite = *CacheWrite / 1e6;
  return p;
}

OrderedJson ToJson(const CustomPrice& p) {
  OrderedJson j;
  j["model"] = p.Model;
  j["currency"] = p.Currency;
  j["input"] = p.Input;
  j["output"] = p.Output;
  putOpt(j, "cacheRead", p.CacheRead);
  putOpt(j, "cacheWrite", p.CacheWrite);
  return j;
}

std::string encodeSettings(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  // Only non-default members are written, so default settings encode as an empty object.
  if (!s.Preset.empty()) j["preset"] = s.Preset;
  if (!s.Protocol.empty()) j["protocol"] = s.Protocol;
  if (!s.BaseURL.empty()) j["baseUrl"] = s.BaseURL;
  if (!s.Model.empty()) j["model"] = s.Model;
  if (s.MaxOutput != 0) j["maxOutput"] = s.MaxOutput;
  if (!s.Effort.empty()) j["effort"] = s.Effort;
  // Eager, Fallback and LANAssistant are written whenever set, false included, because unset has
  // its own meaning.
  if (s.Eager) j["eager"] = *s.Eager;
  if (s.Fallback) j["fallback"] = *s.Fallback;
  if (!s.Quota.empty()) {
    OrderedJson q = OrderedJson::object();
    for (const auto& [f, v] : s.Quota) q[f] = v;
    j["quota"] = std::move(q);
  }
  if (!s.Prices.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const CustomPrice& p : s.Prices) list.push_back(ToJson(p));
    j["prices"] = std::move(list);
  }
  if (s.LANAssistant) j["lanAssistant"] = *s.LANAssistant;
  return util::Dump(j, 2) + "\n";
}

th::Result<Settings> decodeSettings(std::string_view text) {
  // A leading byte-order mark is stripped before parsing.
  auto doc = util::ParseJSON(util::StripBOM(text));
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("设置不是 JSON 对象");
  Settings s;
  reader r{*doc};
  r.str("preset", &s.Preset);
  r.str("protocol", &s.Protocol);
  r.str("baseUrl", &s.BaseURL);
  r.str("model", &s.Model);
  r.integer("maxOutput", &s.MaxOutput);
  r.str("effort", &s.Effort);
  r.optBool("eager", &s.Eager);
  r.optBool("fallback", &s.Fallback);
  r.optBool("lanAssistant", &s.LANAssistant);
  // Quota is read outside the reader: null values are skipped and non-integers fail the file. Zero
  // or negative values are kept here and dropped later by sanitize.
  if (const Json* q = r.find("quota")) {
    if (!q->is_object()) return Error("quota 不是对象");
    for (auto it = q->begin(); it != q->end(); ++it) {
      if (it->is_null()) continue;
      if (!fitsInt64(*it)) return Error("quota 的值不是整数");
      s.Quota[it.key()] = it->get<int64_t>();
    }
  }
  if (const Json* list = r.find("prices")) {
    if (!list->is_array()) return Error("prices 不是数组");
    for (const Json& e : *list) {
      CustomPrice p;
      // A null entry still adds a default CustomPrice; sanitize later drops it because its empty
      // model fails checkCustomPrice.
      if (!e.is_null()) {
        if (!e.is_object()) return Error("prices 的条目不是对象");
        reader pr{e};
        pr.str("model", &p.Model);
        pr.str("currency", &p.Currency);
        pr.number("input", &p.Input);
        pr.number("output", &p.Output);
        pr.optNumber("cacheRead", &p.CacheRead);
        pr.optNumber("cacheWrite", &p.CacheWrite);
        if (!pr.ok) return Error("prices 的条目类型不对");
      }
      s.Prices.push_back(std::move(p));
    }
  }
  // Checked last, so a mistyped scalar member fails the file even when quota and prices read fine.
  if (!r.ok) return Error("设置里有类型不对的项");
  return s;
}

bool validEffort(std::string_view e) {
  return e.empty() || e == "low" || e == "medium" || e == "high" || e == "xhigh" || e == "max";
}

// Clears the whole provider when the preset is unknown, the protocol is invalid, or a named
// preset's protocol differs from its own; the custom preset may use either valid protocol.
Settings sanitize(Settings s, const std::vector<Preset>& presets) {
  const Preset* p = findPreset(presets, s.Preset);
  if (p == nullptr || !validProtocol(s.Protocol) ||
      (p->ID != kCustomPreset && s.Protocol != p->Protocol)) {
    s.Preset.clear();
    s.Protocol.clear();
    s.BaseURL.clear();
    s.Model.clear();
  }
  if (!ParseBaseURL(s.BaseURL)) s.BaseURL.clear();
  if (!validEffort(s.Effort)) s.Effort.clear();
  std::map<Feature, int64_t> quota;
  for (const auto& [f, v] : s.Quota) {
    // Keeps only known features with positive values; 0 and negative entries vanish.
    if (validFeature(f) && v > 0) quota[f] = v;
  }
  s.Quota = std::move(quota);
  std::vector<CustomPrice> prices;
  for (const CustomPrice& cp : s.Prices) {
    if (checkCustomPrice(cp)) prices.push_back(cp);
  }
  s.Prices = std::move(prices);
  return s;
}

std::string missingWith(const KeyStateFunc& keyState, const Settings& s,
                        const std::vector<Preset>& presets) {
  const Preset* p = findPreset(presets, s.Preset);
  if (p == nullptr) return "选择服务商";
  if (s.BaseURL.empty()) return "填写接口地址";
  // Key checks apply only to presets that need a key, so custom and NoKey presets skip them. A
  // broken key is reported before an absent one.
  if (!p->NoKey && p->ID != kCustomPreset) {
    KeyState k = keyState();
    if (k.broken) {
      return fmt::format("重新填写 Key（原来的 Key 解不开，可能换了电脑或 {}）",
                         platform::SystemWords().account);
    }
    if (!k.set) return "填写 Key";
  }
  if (s.Model.empty()) return "选择模型";
  return "";
}

std::string missingWithKey(const std::string& key, const Settings& s,
                           const std::vector<Preset>& presets) {
  // This lambda never reports a broken key, only whether the key text is non-empty.
  return missingWith([&] { return KeyState{.set = !key.empty()}; }, s, presets);
}

th::Status checkCustomPrice(const CustomPrice& p) {
  std::string_view trimmed = util::TrimSpace(p.Model);
  // The model must be non-empty, equal to its own trim (no surrounding spaces), at most 200 runes,
  // and free of control characters.
  if (trimmed.empty() || trimmed != p.Model || util::RuneCount(p.Model) > 200 ||
      hasControl(p.Model)) {
    return Error("模型名不对（不能为空，前后不能有空格，最长 200 个字）");
  }
  if (p.Currency != "CNY" && p.Currency != "USD") {
    return Error("币种只能是 CNY（元）或 USD（美元）");
  }
  // Optional cache figures are checked only when present; NaN and infinity fail through isfinite.
  bool ok = priceInRange(p.Input) && priceInRange(p.Output) &&
            (!p.CacheRead || priceInRange(*p.CacheRead)) &&
            (!p.CacheWrite || priceInRange(*p.CacheWrite));
  if (!ok) return Error("单价要在 0 到 100000 之间（每百万 token）");
  return Ok();
}

void putOpt(OrderedJson& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = *v;
}

}  // namespace th::ai
