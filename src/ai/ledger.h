// Ledger: the AI usage of every metered feature per local calendar day, kept in
// `usage.json`, and the daily token quotas checked against it.
//
// Every reply a feature receives is added (`Add`) with its estimated cost; the ledger
// answers today's and this month's totals and refuses a new request once today's
// tokens reached the feature's quota (`Check`). Days run on the computer's local
// calendar, so a quota runs out until local midnight. Days older than 400 days are
// dropped at the next `Add`.
//
// The file is read at the first use and rewritten whole after every Add. An
// undecodable file is set aside as "usage.json.bad-<time>" (and logged) before it could
// be overwritten; entries that cannot be used are dropped one by one, so damage in one
// day never loses the others. Write failures leave the totals in memory.
//
// Thread-safe: one lock, held for the whole of each method (the file write included).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "ai/records.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::ai {

// An estimated cost of one reply.
struct Cost {
  double Amount = 0;
  std::string Currency;  // "CNY" or "USD"
  std::string Source;    // "custom", "litellm", "local" or "mixed"
  bool operator==(const Cost&) const = default;
};
OrderedJson ToJson(const Cost& c);

// The usage of one feature over one day or one month.
struct Totals {
  int64_t Requests = 0;
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t Reasoning = 0;
  int64_t Tokens = 0;     // input + output + cache-read + cache-write: what quotas count
  int64_t Estimated = 0;  // replies whose counts were estimated
  int64_t Unpriced = 0;   // replies without a price
  std::map<std::string, double> Cost;  // currency -> summed amount

  // Adds one reply.
  void add(const ai::Usage& u, const std::optional<ai::Cost>& c);
  bool operator==(const Totals&) const = default;
};
OrderedJson ToJson(const Totals& t);

// The daily-quota refusal, carried as the detail of the th::Error that Check returns.
struct QuotaError : ErrorDetail {
  ai::Feature Feature;
  int64_t Limit = 0;
  int64_t Used = 0;
  std::string Error() const;
};

// The display name of a feature ("应用内助手", "游戏内 AI", "AI 伙伴"; else itself).
std::string featureName(std::string_view f);

// The local calendar date of `t` as "YYYY-MM-DD".
std::string dayKey(util::SysTime t);

class Ledger {
 public:
  // `clock` must outlive the ledger.
  Ledger(std::filesystem::path path, const util::Clock& clock)
      : path_(std::move(path)), clock_(clock) {}

  // Records one reply of `feature` (the caller passes only the three features). A cost
  // that is negative or not a number counts as none.
  void Add(const Feature& feature, const ai::Usage& u, std::optional<ai::Cost> c);
  // A copy of today's totals of the feature; zero when none.
  Totals Today(const Feature& feature);
  // The sum of the current calendar month's totals of the feature.
  Totals Month(const Feature& feature);
  // A QuotaError once today's tokens reached a quota above 0.
  th::Status Check(const Feature& feature, int64_t quota);

 private:
  using Day = std::map<Feature, Totals>;
  void loadLocked();
  void pruneLocked(util::SysTime now);
  void saveLocked();

  const std::filesystem::path path_;
  const util::Clock& clock_;
  std::mutex mu_;
  bool loaded_ = false;
  std::map<std::string, Day> days_;
};

// The ledger file's reader and writer (exposed for the fuzz target and tests).
// decodeLedger: an error when the text is not a version-1 ledger; unusable entries are
// dropped.
th::Result<std::map<std::string, std::map<Feature, Totals>>> decodeLedger(std::string_view text);
std::string encodeLedger(const std::map<std::string, std::map<Feature, Totals>>& days);

}  // namespace th::ai
