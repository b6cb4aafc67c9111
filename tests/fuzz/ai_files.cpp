// The readers of the AI service's files: the downloaded price list, the price cache,
// the usage ledger and the settings.
//
// Invariants: nothing read from any of them aborts; every kept price lies between 0
// and 1 and its tiers rise; a cache, ledger or settings file written from what was
// read reads back the same; cleaning settings twice changes nothing, and cleaned
// settings name only known presets, the three features and acceptable prices.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <string>

#include "ai/ledger.h"
#include "ai/prices.h"
#include "ai/settings.h"
#include "app/endpoints.h"
#include "fuzz_check.h"

namespace {

using namespace th::ai;

bool unit(double v) { return std::isfinite(v) && v >= 0 && v <= 1; }

void CheckPrices(const PriceMap& m) {
  for (const auto& [key, p] : m) {
    FUZZ_CHECK(!key.empty() && key.size() <= 200, "model keys are 1 to 200 bytes");
    FUZZ_CHECK(unit(p.Input) && unit(p.Output), "base prices within 0 to 1");
    FUZZ_CHECK(p.Tiers.size() <= 16, "at most 16 tiers");
    for (size_t i = 0; i < p.Tiers.size(); ++i) {
      FUZZ_CHECK(unit(p.Tiers[i].Input) && unit(p.Tiers[i].Output), "tier prices within 0 to 1");
      FUZZ_CHECK(i == 0 || p.Tiers[i - 1].From <= p.Tiers[i].From, "tiers rise");
    }
    Usage u{.Input = 1000, .Output = 10, .CacheRead = 5, .Reasoning = 3};
    double cost = p.Cost(u);
    FUZZ_CHECK(std::isfinite(cost) && cost >= 0, "a cost is a finite amount");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = th::fuzz::AsText(data, size);

  if (auto list = ParsePrices(text)) {
    CheckPrices(*list);
    priceCache c{.entries = *list};
    auto back = decodePriceCache(encodePriceCache(c));
    FUZZ_CHECK(back.ok() && back->entries == c.entries, "a written cache reads back whole");
  }
  if (auto cache = decodePriceCache(text)) {
    CheckPrices(cache->entries);
    auto back = decodePriceCache(encodePriceCache(*cache));
    FUZZ_CHECK(back.ok() && back->entries == cache->entries, "the cache round-trips");
  }
  if (auto days = decodeLedger(text)) {
    for (const auto& [key, day] : *days) {
      FUZZ_CHECK(key.size() == 10, "day keys are dates");
      for (const auto& [f, t] : day) {
        FUZZ_CHECK(validFeature(f), "only the three features");
        FUZZ_CHECK(t.Tokens >= 0, "no negative token totals");
      }
    }
    auto back = decodeLedger(encodeLedger(*days));
    FUZZ_CHECK(back.ok() && *back == *days, "the ledger round-trips");
  }
  if (auto s = decodeSettings(text)) {
    static const std::vector<Preset> presets = presetTable(th::app::Endpoints{});
    Settings clean = sanitize(*s, presets);
    FUZZ_CHECK(sanitize(clean, presets) == clean, "cleaning twice changes nothing");
    FUZZ_CHECK(clean.Preset.empty() || findPreset(presets, clean.Preset) != nullptr,
               "only known presets");
    for (const auto& [f, q] : clean.Quota) FUZZ_CHECK(validFeature(f) && q > 0, "quotas");
    for (const auto& p : clean.Prices) FUZZ_CHECK(checkCustomPrice(p).ok(), "prices");
    auto back = decodeSettings(encodeSettings(clean));
    FUZZ_CHECK(back.ok() && *back == clean, "settings round-trip");
  }
  return 0;
}
