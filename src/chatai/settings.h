// One server's chat AI settings (`gameai.json` in the server folder): whether the AI
// answers, the prefixes that address it, who may have it run commands, which of the ten
// command templates are open, the cooldown, the daily limits and token budget, and how
// console lines are recognised.
//
// `Settings` is a plain value: copies are handed out, never shared. `Apply` checks a
// `Patch` from the interface and returns the changed copy or the message of the first
// bad field. `loadSettings` never fails: anything unusable falls back to its default,
// and a limit the owner never set follows the current default (file version 2 lists the
// limits set in `custom`; older files count a value equal to an earlier default as
// untouched). Pure functions apart from the two file calls; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chatai/recognize.h"
#include "util/json.h"
#include "util/result.h"

namespace th::chatai {

// One command template; the table is fixed and ordered.
struct Template {
  std::string ID;
  std::string Title;
  std::string Usage;
  std::string Limit;
  bool Default = false;
  std::string Does;  // what it does, in the words used towards players (not serialised)
};
OrderedJson ToJson(const Template& t);  // id, title, usage, limit, default

// The ten templates in table order.
const std::vector<Template>& Templates();

// The bits of Settings::custom: the limits the owner has set.
inline constexpr unsigned kCustomCooldown = 1;
inline constexpr unsigned kCustomPerPlayer = 2;
inline constexpr unsigned kCustomPerServer = 4;
inline constexpr unsigned kCustomBudget = 8;

inline constexpr int64_t kDefaultCooldown = 8;
inline constexpr int64_t kDefaultPerPlayer = 60;
inline constexpr int64_t kDefaultPerServer = 300;
inline constexpr int64_t kDefaultBudget = 500000;

struct Settings {
  bool Enabled = false;
  std::string Prefix = "@AI";
  std::vector<std::string> Aliases;
  std::vector<std::string> Allowed;       // players for whom the AI may run commands
  std::map<std::string, bool> Templates;  // template id -> open
  int64_t Cooldown = kDefaultCooldown;    // seconds between two asks of one player
  int64_t PerPlayer = kDefaultPerPlayer;  // asks per player per day
  int64_t PerServer = kDefaultPerServer;  // asks per server per day
  int64_t Budget = kDefaultBudget;        // tokens per server per day
  bool Loose = false;                     // relaxed player names (offline servers)
  bool AnyThread = false;                 // chat from any logging thread
  std::string Pattern;                    // custom recognition pattern
  unsigned custom = 0;                    // kCustom* bits

  // Prefix, then the aliases in order.
  std::vector<std::string> Prefixes() const;
  // Whether `player` equals an allowed name, letter case ignored.
  bool Authorized(std::string_view player) const;
  // The recognition rules: prefixes, name and thread rules, the compiled pattern (none
  // when it is empty or does not compile).
  chatai::Rules Rules() const;
};
// The settings as the interface shows them (`custom` left out).
OrderedJson ToJson(const Settings& s);

// The defaults: disabled, "@AI", nobody allowed, each template at its default, 8 s,
// 60, 300, 500000.
Settings DefaultSettings();

// A change asked for by the interface; an absent field leaves the setting as it is.
struct Patch {
  std::optional<bool> enabled;
  std::optional<std::string> prefix;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::string>> allowed;
  std::optional<std::map<std::string, bool>> templates;
  std::optional<int64_t> cooldown, perPlayer, perServer, budget;
  std::optional<bool> looseNames, anyThread;
  std::optional<std::string> pattern;
};

// The settings with the patch applied, or the message of its first bad field (then
// nothing of it applies). `current` is never changed.
Result<Settings> Apply(const Patch& p, const Settings& current);

// Nothing, or the error for a prefix (or alias) of the wrong length or with a character
// that cannot be used.
Status checkPrefix(std::string_view text);

inline constexpr char kSettingsFile[] = "gameai.json";

// The settings of a server folder; never fails.
Settings loadSettings(const std::filesystem::path& dir);
// The settings decoded from the text of `gameai.json` (the defaults when it is not that
// file's JSON).
Settings decodeSettings(std::string_view text);
// Writes `gameai.json` (version 2) in the folder; the write error.
Status saveSettings(const std::filesystem::path& dir, const Settings& s);
std::string encodeSettings(const Settings& s);

// JSON indented by two spaces, HTML characters not escaped, ended by a line feed.
std::string encodeJSON(const OrderedJson& v);
// Replaces `path` whole with `bytes` (mode 0644) under the file's lock.
Status writeFile(const std::filesystem::path& path, std::string_view bytes);
Status writeJSON(const std::filesystem::path& path, const OrderedJson& v);

}  // namespace th::chatai
