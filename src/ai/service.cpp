// The service's construction, its client options, the metering of features and the
// cost estimates.
#include "ai/service.h"

#include "ai/client.h"
#include "dl/client.h"
#include "util/files.h"
#include "util/log.h"

namespace th::ai {

namespace {

// Also the cap: a larger model limit is not sent as MaxTokens.
constexpr int64_t kMaxTokensDefault = 16000;
// Lookup prices are per token; the view shows them per million tokens.
constexpr double kPerMillion = 1e6;

}  // namespace

const th::Error ErrDisabled =
    th::Error::Fixed("AI 未启用：先在「设置 → AI」里选择服务商，填好 Key 和模型");

// The HTTP client is set up first, then the price book and ledger, and the saved settings are read
// last. A missing settings file leaves the defaults without a log line. A file that cannot be read
// is logged, and one that cannot be decoded is set aside through KeepBadFile; both keep the
// defaults.
Service::Service(ServiceOptions o)
    : dir_(std::move(o.dir)),
      keys_(std::move(o.keys)),
      http_(o.http),
      clock_(o.clock != nullptr ? *o.clock : util::WallClock()),
      presets_(presetTable(o.endpoints)),
      official_(o.endpoints.ai_claude),
      retryDelay_(o.retryDelay) {
  if (!http_) {
    // As every provider client: no limit on the wait for headers (the idle watchdog
    // covers it) and no redirects, which could carry the key elsewhere.
    http_ = std::make_shared<dl::Client>(dl::ClientOptions{
        .connect_timeout = std::chrono::seconds(15),
        .header_timeout = std::chrono::milliseconds(0),
        .max_redirects = 0,
        .max_idle = 4,
    });
  }
  std::string url = o.priceURL.empty() ? o.endpoints.ai_prices : o.priceURL;
  std::vector<std::string> urls = o.mirrors ? o.mirrors(url) : std::vector<std::string>{url};
  // The price list carries no key: the shared client (redirects followed) unless a test
  // hands one in.
  prices_ = std::make_unique<PriceBook>(dir_ / "prices.json", o.http, std::move(urls), clock_);
  ledger_ = std::make_unique<Ledger>(dir_ / "usage.json", clock_);
  util::SweepAtomicTemps(dir_, {"settings.json", "prices.json", "usage.json"});

  std::filesystem::path path = dir_ / "settings.json";
  std::error_code ec;
  // When exists fails, ec is set and false comes back, so the defaults are kept as if there were
  // no file.
  if (!std::filesystem::exists(path, ec)) return;
  auto text = util::ReadFile(path);
  if (!text) {
    util::Logf("AI 设置读不出来，先用默认设置：{}", text.error().message());
    return;
  }
  auto decoded = decodeSettings(*text);
  if (decoded) {
    // Decoded settings are checked against the preset table before they replace the defaults.
    st_ = sanitize(std::move(*decoded), presets_);
    return;
  }
  auto kept = util::KeepBadFile(path, clock_.Now());
  util::Logf("AI 设置文件读不懂（{}），先用默认设置；{}", decoded.error().message(),
             kept ? "原文件已另存为 " + *kept : "另存失败：" + kept.error().message());
}

Service::~Service() = default;

std::shared_ptr<Service> NewService(ServiceOptions o) {
  return std::make_shared<Service>(std::move(o));
}

// Returns a copy taken under mu_, so callers work on consistent settings without holding the lock.
Settings Service::snapshot() {
  std::lock_guard lock(mu_);
  return st_;
}

// The key is read under the same lock as the settings, so the two belong together.
std::pair<Settings, std::string> Service::currentLocked() {
  std::lock_guard lock(mu_);
  return {st_, key()};
}

// Paid means a known preset that is not local and has nothing missing; only then do prices matter.
bool Service::paid(const Settings& s) {
  const Preset* p = findPreset(presets_, s.Preset);
  return p != nullptr && !p->Local &&
         missingWith([this] { return keyState(); }, s, presets_).empty();
}

void Service::Start() {
  if (paid(snapshot())) prices_->MaybeRefresh();
}

bool Service::Enabled() {
  return missingWith([this] { return keyState(); }, snapshot(), presets_).empty();
}

ai::Current Service::Current() {
  Settings s = snapshot();
  if (!missingWith([this] { return keyState(); }, s, presets_).empty()) return {};
  return {.preset = s.Preset, .protocol = s.Protocol, .baseUrl = s.BaseURL, .model = s.Model};
}

Config Service::config(const Settings& s, const std::string& key, bool stream) const {
  Config c;
  c.Protocol = s.Protocol;
  c.BaseURL = s.BaseURL;
  c.Model = s.Model;
  c.Key = key;
  c.Stream = stream;
  c.HTTP = http_;
  c.RetryDelay = retryDelay_;
  if (const Preset* p = findPreset(presets_, s.Preset)) {
    c.EchoReasoning = p->echoReasoning;
    c.ToolResultName = p->toolResultName;
  }
  if (s.Protocol == kAnthropic) {
    c.Official = officialClaude(s.BaseURL, official_);
    // When unset, eager streaming and fallback follow whether the base URL is the official host.
    c.Eager = s.Eager.value_or(c.Official);
    c.Fallback = s.Fallback.value_or(c.Official);
    c.Effort = s.Effort;
    // For example, MaxOutput 8192 gives 8192, while 0 or 32000 gives 16000.
    c.MaxTokens =
        s.MaxOutput >= 1 && s.MaxOutput < kMaxTokensDefault ? s.MaxOutput : kMaxTokensDefault;
  }
  return c;
}

th::Result<std::shared_ptr<ai::Client>> Service::Client(bool stream) {
  auto [s, k] = currentLocked();
  // The check uses the key read together with the settings, which is the key the client receives.
  if (!missingWithKey(k, s, presets_).empty()) return ErrDisabled;
  return NewClient(config(s, k, stream));
}

th::Status Service::Begin(const Feature& feature) {
  Settings s = snapshot();
  if (!missingWith([this] { return keyState(); }, s, presets_).empty()) return ErrDisabled;
  auto q = s.Quota.find(feature);
  // A feature with no quota entry passes 0 to Check.
  return ledger_->Check(feature, q == s.Quota.end() ? 0 : q->second);
}

std::optional<ai::Cost> Service::Record(const Feature& feature, const Result* r) {
  // A null result or an unknown feature records nothing and gives no cost.
  if (r == nullptr || !validFeature(feature)) return std::nullopt;
  Settings s = snapshot();
  auto cost = estimate(*r, s);
  ledger_->Add(feature, r->Usage, cost);
  if (paid(s)) prices_->MaybeRefresh();
  return cost;
}

std::pair<Totals, int64_t> Service::Usage(const Feature& feature) {
  Settings s = snapshot();
  auto q = s.Quota.find(feature);
  return {ledger_->Today(feature), q == s.Quota.end() ? 0 : q->second};
}

std::optional<ai::Cost> Service::estimate(const Result& r, const Settings& s) {
  const Preset* p = findPreset(presets_, s.Preset);
  if (p == nullptr) return std::nullopt;
  if (p->Local) return ai::Cost{.Amount = 0, .Currency = "USD", .Source = "local"};
  // With no attempts, the configured model is priced first and the model the reply names second.
  if (r.Attempts.empty()) return costFor({s.Model, r.Model}, r.Usage, s, p);
  std::optional<ai::Cost> total;
  std::string first;
  for (const Attempt& a : r.Attempts) {
    auto c = costFor({a.Model}, a.Usage, s, p);
    // One unpriced attempt, or a currency that differs from the first attempt's, makes the whole
    // estimate unknown, so no partial sum is returned.
    if (!c || (total && c->Currency != total->Currency)) return std::nullopt;
    if (!total) {
      total = c;
      first = c->Source;
      continue;
    }
    total->Amount += c->Amount;
    // The source becomes "mixed" when attempts were priced from different sources, such as custom
    // and litellm.
    if (c->Source != first) total->Source = "mixed";
  }
  return total;
}

std::optional<ai::Cost> Service::costFor(const std::vector<std::string>& names, const ai::Usage& u,
                                         const Settings& s, const Preset* p) {
  // Custom prices are searched for every name before the price book is consulted. A custom price
  // for the second name therefore wins over a litellm price for the first.
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (const CustomPrice& cp : s.Prices) {
      if (cp.Model == name) {
        return ai::Cost{.Amount = cp.price().Cost(u), .Currency = cp.Currency, .Source = "custom"};
      }
    }
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (auto price = prices_->Lookup(p->litellm, name)) {
      return ai::Cost{.Amount = price->Cost(u), .Currency = "USD", .Source = "litellm"};
    }
  }
  return std::nullopt;
}

std::optional<ModelPrice> Service::modelPrice(const Settings& s, const Preset* p) {
  // A local preset is reported as found and local, with no prices.
  if (p->Local) return ModelPrice{.found = true, .local = true};
  for (const CustomPrice& cp : s.Prices) {
    if (cp.Model != s.Model) continue;
    return ModelPrice{.found = true,
                      .source = "custom",
                      .currency = cp.Currency,
                      .input = cp.Input,
                      .output = cp.Output,
                      .cacheRead = cp.CacheRead,
                      .cacheWrite = cp.CacheWrite};
  }
  auto price = prices_->Lookup(p->litellm, s.Model);
  // A model with no known price gives a default ModelPrice rather than nothing.
  if (!price) return ModelPrice{};
  ModelPrice m{.found = true,
               .source = "litellm",
               .currency = "USD",
               .input = price->Input * kPerMillion,
               .output = price->Output * kPerMillion,
               .tiered = !price->Tiers.empty()};
  if (price->CacheRead) m.cacheRead = *price->CacheRead * kPerMillion;
  if (price->CacheWrite) m.cacheWrite = *price->CacheWrite * kPerMillion;
  if (p->Domestic) m.note = "按国际站美元价估算，国内站按人民币计费，会有出入";
  return m;
}

ai::View Service::View() {
  Settings s = snapshot();
  // The key state is read once and given to missingWith through the lambda, so keySet, keyBroken
  // and missing agree.
  KeyState ks = keyState();
  const Preset* p = findPreset(presets_, s.Preset);
  ai::View v;
  v.presets = presets_;
  v.keySet = ks.set;
  v.keyBroken = ks.broken;
  v.missing = missingWith([&] { return ks; }, s, presets_);
  v.enabled = v.missing.empty();
  v.priceNeeded = v.enabled && p != nullptr && !p->Local;
  v.prices = prices_->Status();
  // The empty key is enough here, because the config is built only to read the derived eager and
  // fallback values.
  Config c = config(s, "", true);
  v.eager = c.Eager;
  v.fallback = c.Fallback;
  for (const char* f : kFeatures) {
    v.today[f] = ledger_->Today(f);
    v.month[f] = ledger_->Month(f);
  }
  if (p != nullptr && !s.Model.empty()) v.modelPrice = modelPrice(s, p);
  v.quota = s.Quota;
  v.customPrices = s.Prices;
  // With no saved choice, the LAN assistant counts as on.
  v.lanAssistant = s.LANAssistant.value_or(true);
  // The settings are moved in last, after the fields above were copied from them.
  v.provider = std::move(s);
  return v;
}

th::Status Service::RefreshPrices(std::stop_token stop) {
  Settings s = snapshot();
  if (!missingWith([this] { return keyState(); }, s, presets_).empty()) return ErrDisabled;
  // The disabled check comes first, so an unfinished setup reports ErrDisabled even for a local
  // preset.
  if (!paid(s)) return th::Error("本机模型不花钱，不需要价格数据");
  return prices_->Refresh(stop);
}

}  // namespace th::ai
