// Service: the one place through which every AI feature reaches the configured provider
// and is metered.
//
// It owns the AI settings (`settings.json` in its folder) and reaches the API key only
// through its KeyStore (entry "ai.key"; the key is never written to the settings, a
// view, a log or an error text). It offers whether the AI is enabled, a ready provider
// Client, the quota check before a metered call (`Begin`) and the recording of a
// finished one with its estimated cost (`Record`), the settings page's `View`, the
// model list of a provider that may not be saved yet, the connection test and the
// setters behind the `ai.*` operations. The price list (prices.h) and the usage ledger
// (ledger.h) live inside it.
//
// One service exists per process, made at start-up with NewService, which never fails.
// Any thread may call any method. The service lock guards only the settings: it is never
// held during provider traffic, nor while the price list or the ledger is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "ai/ledger.h"
#include "ai/presets.h"
#include "ai/prices.h"
#include "ai/records.h"
#include "ai/settings.h"
#include "app/endpoints.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::dl {
class Client;
}

namespace th::ai {

class Client;

// Where the API key lives. The service uses only the entry "ai.key".
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The opened value; "" when absent; an error when the store or value cannot be read.
  virtual th::Result<std::string> Get(const std::string& name) const = 0;
  virtual KeyState State(const std::string& name) const = 0;
  // Stores a value; "" removes the entry.
  virtual th::Status Set(const std::string& name, const std::string& value) const = 0;
};

// The application's secret store (secrets.json at `path`) as a KeyStore.
std::shared_ptr<KeyStore> SecretKeyStore(std::string path);

inline constexpr char kKeyName[] = "ai.key";

// The error of every use of the AI while its settings are incomplete (compare with Is).
extern const th::Error ErrDisabled;

// The configured provider in short; all empty while the AI is not enabled.
struct Current {
  std::string preset, protocol, baseUrl, model;
  bool operator==(const Current&) const = default;
};
OrderedJson ToJson(const Current& c);

// The price of the configured model for views, per million tokens.
struct ModelPrice {
  bool found = false;
  bool local = false;
  std::string source, currency;
  double input = 0, output = 0;
  std::optional<double> cacheRead, cacheWrite;
  bool tiered = false;
  std::string note;
};
OrderedJson ToJson(const ModelPrice& m);

// The whole AI settings page. `local` is filled in by the operation layer.
struct View {
  std::vector<Preset> presets;
  Settings provider;  // the provider part; eager and fallback as a client would use them
  bool eager = false, fallback = false;
  bool keySet = false, keyBroken = false, enabled = false;
  std::string missing;
  std::map<Feature, int64_t> quota;
  std::map<Feature, Totals> today, month;
  bool priceNeeded = false;
  PriceStatus prices;
  std::optional<ModelPrice> modelPrice;
  std::vector<CustomPrice> customPrices;
  bool lanAssistant = true;
  bool local = false;
};
OrderedJson ToJson(const View& v);

// The result of the connection test.
struct TestResult {
  bool ok = false;
  int64_t latencyMs = 0, totalMs = 0;
  std::string model;
  std::string tools = "unknown";  // "yes", "no" or "unknown"
  std::string reply;
  ai::Usage usage;
  std::optional<ai::Cost> cost;
  std::optional<bool> eager, fallback;
  std::string error, hint, stop;
};
OrderedJson ToJson(const TestResult& r);

struct ServiceOptions {
  std::filesystem::path dir;         // holds settings.json, prices.json, usage.json
  std::shared_ptr<KeyStore> keys;    // may be empty: no key can be stored
  std::shared_ptr<dl::Client> http;  // may be empty: one made for the providers
  // Turns the price-list address into the addresses to try; empty: the address alone.
  std::function<std::vector<std::string>(const std::string&)> mirrors;
  std::string priceURL;                // "" = endpoints.ai_prices
  const util::Clock* clock = nullptr;  // null = the wall clock; must outlive the service
  app::Endpoints endpoints;            // the presets' base URLs and the price list
  Duration retryDelay{0};              // handed to every client; 0 = the client's default
};

class Service {
 public:
  explicit Service(ServiceOptions o);
  ~Service();

  // Starts a background refresh of the price list when one is due and the AI is paid.
  void Start();
  bool Enabled();
  ai::Current Current();
  // A new provider client, or ErrDisabled, or NewClient's error.
  th::Result<std::shared_ptr<ai::Client>> Client(bool stream);
  // Nothing when a metered call of `feature` may start; ErrDisabled or a QuotaError.
  th::Status Begin(const Feature& feature);
  // Records a finished reply of one of the three features; its estimated cost.
  std::optional<ai::Cost> Record(const Feature& feature, const Result* r);
  // Today's totals of a feature and its daily quota (0 = no limit).
  std::pair<Totals, int64_t> Usage(const Feature& feature);
  ai::View View();
  // The models of a provider that may not be saved yet (any text may be empty).
  th::Result<std::vector<ai::Model>> Models(std::stop_token stop, const std::string& preset,
                                            const std::string& protocol, const std::string& baseURL,
                                            const std::string& key);
  // A minimal request with the saved settings; ErrDisabled while they are incomplete.
  th::Result<TestResult> Test(std::stop_token stop);
  th::Status RefreshPrices(std::stop_token stop);

  // Setters (each all or nothing; see service_settings.cpp).
  th::Status SetProvider(const ProviderPatch& p);
  th::Status SetQuota(const std::map<std::string, int64_t>& quota);
  th::Status SetPrices(const std::vector<CustomPrice>& prices);
  th::Status SetLANAssistant(bool on);
  // False only when the switch is stored as false.
  bool LANAssistant();

  const std::vector<Preset>& presets() const { return presets_; }
  PriceBook& priceBook() { return *prices_; }

  // The client options for settings `s`, key `key` and streaming flag (exposed for tests).
  Config config(const Settings& s, const std::string& key, bool stream) const;
  std::optional<ai::Cost> estimate(const Result& r, const Settings& s);

 private:
  struct probeResult;
  Settings snapshot();
  std::pair<Settings, std::string> currentLocked();
  bool paid(const Settings& s);
  std::optional<ai::Cost> costFor(const std::vector<std::string>& names, const ai::Usage& u,
                                  const Settings& s, const Preset* p);
  std::optional<ModelPrice> modelPrice(const Settings& s, const Preset* p);
  th::Result<probeResult> probe(std::stop_token stop, std::vector<Tool> tools, Config cfg);

  std::string key() const;
  KeyState keyState() const;
  th::Status setKey(const std::string& value) const;
  th::Status save(const Settings& s) const;
  th::Status commitLocked(const Settings& next, const std::optional<std::string>& key);
  th::Status setProvider(const ProviderPatch& p);

  const std::filesystem::path dir_;
  const std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<dl::Client> http_;
  const util::Clock& clock_;
  const std::vector<Preset> presets_;
  const std::string official_;  // the official Anthropic base
  std::unique_ptr<PriceBook> prices_;
  std::unique_ptr<Ledger> ledger_;
  std::mutex mu_;
  Settings st_;
  const Duration retryDelay_;
};

// Builds the service: the settings are read from `o.dir` (a damaged file is kept
// aside as "settings.json.bad-<time>" and the defaults used). Never fails.
std::shared_ptr<Service> NewService(ServiceOptions o);

}  // namespace th::ai
