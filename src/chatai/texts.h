// The texts a player sees: help, the remaining quota, hints about the ask syntax, the
// waiting time and the name of the AI provider the questions go to. "\n" starts a new
// chat line. The room gathers the facts (under its lock) and these functions, pure and
// safe on any thread, put them into words.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chatai/companions.h"
#include "chatai/recognize.h"
#include "chatai/settings.h"

namespace th::ai {
class Service;
}

namespace th::chatai {

// What a player hears while the AI service is not set up.
inline constexpr char kNotConfigured[] = "Tarnhold 还没配置 AI，现在问不了问题。";

// Whole seconds, rounded up.
int64_t ceilSeconds(std::chrono::nanoseconds d);
// "45 秒" below a minute, else the minutes rounded up and " 分钟".
std::string waitText(std::chrono::nanoseconds d);

struct HelpFacts {
  bool authorized = false;
  std::string companion;        // the companion the question was addressed to
  std::vector<Companion> live;  // the live companions (empty when the link is down)
  bool linkLive = false;
  bool aiEnabled = false;
};
std::string helpText(const Settings& s, const HelpFacts& f);

// The companion lines of the help text; empty without named companions.
std::string companionHelp(std::string_view prefix, const std::vector<Companion>& live,
                          bool authorized);

struct QuotaFacts {
  bool companion = false;  // the question went to a companion (feature "companion")
  int64_t mine = 0;        // this feature's count of the player today
  int64_t other = 0;       // the other feature's count of the player today
  int64_t total = 0;       // the server's count today
  int64_t tokens = 0;      // the server's tokens today
  std::chrono::nanoseconds cooldownLeft{0};
  bool linkLive = false;
  int64_t featureQuota = 0;  // the AI service's daily quota of the feature (0: none)
  int64_t featureUsed = 0;   // the feature's tokens today over all servers
};
std::string quotaText(const Settings& s, const QuotaFacts& f);

// The hint for an ask whose action is "nospace", "misplaced" or "unknown".
std::string hintText(std::string_view prefix, const Ask& ask, bool authorized);

// The provider's name for players, as it stands inside the privacy notice.
std::string providerName(ai::Service& svc);
// The same from the configured preset id and base URL and the preset table's entry.
std::string providerNameOf(std::string_view presetID, std::string_view baseURL,
                           std::string_view presetName, bool found, bool local);

}  // namespace th::chatai
