// The AI settings as kept in `data/ai/settings.json`: the provider (preset, protocol,
// base URL, model, output ceiling and thinking effort), the two streaming options a
// connection test learned, daily token quotas per feature, the prices the user entered
// and the LAN switch of the in-app assistant; and the checks applied to them.
//
// The API key is never part of these records: it lives in the secret store under
// "ai.key" (see service.h). Plain values; the functions here are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/presets.h"
#include "ai/prices.h"
#include "ai/records.h"
#include "util/json.h"
#include "util/result.h"

namespace th::ai {

// A price the user entered for one model, per million tokens.
struct CustomPrice {
  std::string Model;
  std::string Currency;  // "CNY" or "USD"
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;

  // The same price per token (no provider, no reasoning price, no tiers).
  Price price() const;
  bool operator==(const CustomPrice&) const = default;
};
OrderedJson ToJson(const CustomPrice& p);

struct Settings {
  std::string Preset;
  ai::Protocol Protocol;
  std::string BaseURL;
  std::string Model;
  int64_t MaxOutput = 0;             // Anthropic-style only; 0 = the default
  std::string Effort;                // Anthropic-style only; "" or low, medium, high, xhigh, max
  std::optional<bool> Eager;         // unset: only on the official Anthropic host
  std::optional<bool> Fallback;      // unset: only on the official Anthropic host
  std::map<Feature, int64_t> Quota;  // only positive values
  std::vector<CustomPrice> Prices;
  std::optional<bool> LANAssistant;  // unset: yes
  bool operator==(const Settings&) const = default;
};

// `settings.json` as written (indented by two spaces, then a newline), and its reader:
// an error when the text is not a settings object of the right member types.
std::string encodeSettings(const Settings& s);
th::Result<Settings> decodeSettings(std::string_view text);

// The argument of SetProvider: an absent member leaves the setting as it is.
struct ProviderPatch {
  std::optional<std::string> Preset;
  std::optional<ai::Protocol> Protocol;
  std::optional<std::string> BaseURL;
  std::optional<std::string> Model;
  std::optional<int64_t> MaxOutput;
  std::optional<std::string> Effort;
  std::optional<std::string> Key;
};

// Whether a key is stored (set) and whether a stored key cannot be opened (broken).
struct KeyState {
  bool set = false;
  bool broken = false;
};
using KeyStateFunc = std::function<KeyState()>;

// The settings as loaded, cleaned: an impossible provider cleared, a bad base URL or
// effort dropped, only positive quotas of the three features, only acceptable prices.
Settings sanitize(Settings s, const std::vector<Preset>& presets);

// The first thing still missing for the AI to work ("选择服务商", "填写接口地址",
// "重新填写 Key（…）", "填写 Key", "选择模型"), or "" when nothing is.
std::string missingWith(const KeyStateFunc& keyState, const Settings& s,
                        const std::vector<Preset>& presets);
// The same when the key text itself was just read: set exactly when it is not empty.
std::string missingWithKey(const std::string& key, const Settings& s,
                           const std::vector<Preset>& presets);

// Checks one entered price: the model name, the currency and the four figures.
th::Status checkCustomPrice(const CustomPrice& p);

// Whether `effort` is "" or one of the five levels.
bool validEffort(std::string_view effort);

// Whether a parsed JSON value is an integer that an int64_t holds.
bool fitsInt64(const Json& v);

// Whether `s` holds a control character (U+0000 to U+001F, U+007F to U+009F) or, with
// `blanks`, a space or a tab. Bytes that are not UTF-8 count as neither.
bool hasControl(std::string_view s, bool blanks = false);

// Sets the member `key` of `j` to `v` when there is a value.
void putOpt(OrderedJson& j, const char* key, const std::optional<double>& v);

}  // namespace th::ai
