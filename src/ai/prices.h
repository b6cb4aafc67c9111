// PriceBook: the public model price list (LiteLLM's model_prices_and_context_window.json,
// US dollars per token) as the AI service uses it to estimate what a reply cost.
//
// The book downloads the list in the background when it is missing or a week old
// (`MaybeRefresh`), or at once on request (`Refresh`); at most one download runs at a
// time, and a refresh that finds one running waits for it. Only the chat models it can
// use are kept, in the compact cache `prices.json`, read lazily once per process.
// `Lookup` answers the price of a model; `Price::Cost` turns token counts into an amount.
//
// Thread-safe: one lock guards the book; downloads and parsing run without it. The
// destructor stops a background download and waits for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/records.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::dl {
class Client;
}

namespace th::ai {

// Prices that replace the base prices from a prompt size on.
struct Tier {
  int64_t From = 0;  // prompt tokens from which the tier applies
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;
  std::optional<double> CacheWrite;
  std::optional<double> Reasoning;
  bool operator==(const Tier&) const = default;
};

// The price of one model, per token.
struct Price {
  std::string Provider;  // the list's litellm_provider; empty for own prices
  double Input = 0;
  double Output = 0;
  std::optional<double> CacheRead;   // unset: the input price
  std::optional<double> CacheWrite;  // unset: the input price
  std::optional<double> Reasoning;   // unset: the output price
  std::vector<Tier> Tiers;           // ascending From

  // The amount for one reply's usage in the price's currency, not rounded.
  double Cost(const ai::Usage& u) const;
  bool operator==(const Price&) const = default;
};

using PriceMap = std::map<std::string, Price>;

// Reads a downloaded list (at most 10 MiB, 50,000 members) and keeps the usable chat
// models; an error when the file is too large, not a JSON object, has too many members
// or fewer than 20 usable entries.
th::Result<PriceMap> ParsePrices(std::string_view data);

// The cache file's content.
struct priceCache {
  util::SysTime fetched{};
  PriceMap entries;
};
// `prices.json` as written: one line, then a newline.
std::string encodePriceCache(const priceCache& c);
// Reads `prices.json`; entries that fail the checks are dropped one by one. An error
// when the text is not a version-1 cache.
th::Result<priceCache> decodePriceCache(std::string_view text);

// The state of the list for the settings page.
struct PriceStatus {
  std::string updated;  // local date of the last successful download; "" when none
  int64_t count = 0;
  bool fetching = false;
  std::string error;  // the last failed download; "" when none
};
OrderedJson ToJson(const PriceStatus& s);

class PriceBook {
 public:
  // `http` may be empty (the shared client); `urls` are tried in order; `clock` must
  // outlive the book.
  PriceBook(std::filesystem::path path, std::shared_ptr<dl::Client> http,
            std::vector<std::string> urls, const util::Clock& clock);
  ~PriceBook();
  PriceBook(const PriceBook&) = delete;
  PriceBook& operator=(const PriceBook&) = delete;

  PriceStatus Status();
  // Starts a background download when the list is stale (none, or 7 days old), none
  // runs, and the last attempt of this process is at least 6 hours old. Returns at once.
  void MaybeRefresh();
  // Downloads now, or waits for the download already running; its error.
  th::Status Refresh(std::stop_token stop);
  // The price of `model`, filed under `provider` when one is given.
  std::optional<Price> Lookup(std::string_view provider, std::string_view model);

  // Test seams: waits until no download runs; how many Refresh calls wait for one.
  void Wait();
  int Waiters();

 private:
  void loadLocked();
  th::Status fetch(std::stop_token stop);
  th::Result<std::string> download(std::stop_token stop, const std::string& url);
  void finish(std::optional<PriceMap> entries, const std::string& err);

  const std::filesystem::path path_;
  std::shared_ptr<dl::Client> http_;
  const std::vector<std::string> urls_;
  const util::Clock& clock_;

  std::mutex mu_;
  std::condition_variable_any idle_;  // notified when a download ends
  bool loaded_ = false;
  std::optional<PriceMap> entries_;
  util::SysTime fetched_{};
  std::optional<util::SysTime> lastTry_;
  std::string lastErr_;
  bool running_ = false;
  int waiters_ = 0;
  std::jthread background_;  // the last background download; stopped and joined last
};

// Writes a file of the AI folder whole: the folder is made, the bytes go to a unique
// temporary file that is flushed and renamed over the path, under the file's lock.
th::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data);

}  // namespace th::ai
