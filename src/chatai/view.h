// What the in-game AI page shows of one server: the settings with their defaults and
// templates, the AI provider's state and price, today's usage and the players the owner
// may authorise (`View`); and the dry run of one console line (`TestResult`). The
// service's `ViewOf`, `Update`, `History` and `Test` fill them; the pure helpers below
// rank the day's users, price the model and explain a test. Plain values; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ai/ledger.h"
#include "ai/service.h"
#include "chatai/recognize.h"
#include "chatai/settings.h"
#include "chatai/state.h"
#include "util/json.h"

namespace th::chatai {

struct Limits {
  int64_t cooldown = 0, perPlayer = 0, perServer = 0, budget = 0;
};

struct TokenPrice {
  std::string Currency;
  double PerMillion = 0;  // blended over this month's mix of token kinds
  bool Local = false;     // runs on this computer and costs nothing
  std::string Note;
};

struct AIStatus {
  bool Enabled = false;
  std::string Missing;
  std::string Provider;
  std::string Model;
  int64_t QuotaUsed = 0;
  int64_t QuotaLimit = 0;
  std::optional<TokenPrice> Price;
};

struct PlayerUsage {
  std::string Name;
  int64_t Count = 0;
  int64_t Companion = 0;
};

struct Today {
  int64_t Count = 0;
  int64_t Tokens = 0;
  std::map<std::string, int64_t> Players;    // lower-case name -> questions
  std::map<std::string, int64_t> Companion;  // lower-case name -> companion requests
  std::vector<PlayerUsage> Top;              // at most 20
};

struct PlayerView {
  std::string Name;
  bool Online = false, Whitelist = false, Op = false, Seen = false, Allowed = false;
};

struct View {
  bool Supported = true;
  chatai::Settings Settings;
  Limits Defaults;
  AIStatus AI;
  chatai::Today Today;
  std::vector<PlayerView> Players;
  bool WhitelistOn = false;
  // False on a server that does not check accounts: anyone may take an authorised name.
  bool OnlineMode = true;
  bool Running = false;
  bool Local = false;  // filled in by the operation
};

struct TestResult {
  Hit hit;
  std::string Companion;
  bool Online = false;
  bool Authorized = false;
  std::string Result;
};

OrderedJson ToJson(const TokenPrice& p);
OrderedJson ToJson(const AIStatus& a);
OrderedJson ToJson(const chatai::Today& t);
OrderedJson ToJson(const PlayerView& p);
OrderedJson ToJson(const View& v);
OrderedJson ToJson(const TestResult& r);

inline constexpr size_t kMaxTop = 20;

// The day's users by questions plus companion requests, most first (then by name), at
// most 20; names written as last met in the seen, online and authorised names.
std::vector<PlayerUsage> topUsers(const std::map<std::string, int64_t>& asks,
                                  const std::map<std::string, int64_t>& companion,
                                  const std::vector<std::string>& seen,
                                  const std::vector<std::string>& online,
                                  const std::vector<std::string>& allowed);

// The model's price per million tokens weighed by this month's token mix; none without
// a price.
std::optional<TokenPrice> tokenPrice(const std::optional<ai::ModelPrice>& price,
                                     const ai::Totals& month);

// The explanation of a test result.
std::string describe(const TestResult& r, bool enabled);

}  // namespace th::chatai
