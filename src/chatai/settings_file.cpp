// `gameai.json`: reading with its version rule, writing, and the chat AI's file writer.
#include <algorithm>
#include <array>

#include "chatai/settings.h"
#include "util/file_lock.h"
#include "util/files.h"

namespace th::chatai {
namespace {

namespace fs = std::filesystem;

// Far beyond any real settings file; a larger one is not read.
constexpr uintmax_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxAliases = 8;

// One row per limit. The member pointer lets decodeSettings and encodeSettings treat all four
// limits in one loop.
struct limitRule {
  std::string_view key;
  unsigned bit;
  int64_t max;
  int64_t oldDefault;  // the default of files before version 2
  int64_t Settings::*field;
};
// The maxima match Apply's ranges. oldDefault is the value that files before version 2 wrote when
// the owner had not changed the limit.
constexpr std::array<limitRule, 4> kLimits = {{
    {"cooldown", kCustomCooldown, 3600, 15, &Settings::Cooldown},
    {"perPlayer", kCustomPerPlayer, 100000, 30, &Settings::PerPlayer},
    {"perServer", kCustomPerServer, 1000000, 300, &Settings::PerServer},
    {"budget", kCustomBudget, 100000000000, 500000, &Settings::Budget},
}};

// Whether every member the format defines has its type (null counts as absent).
bool wellTyped(const Json& j) {
  // Any member of the wrong type makes decodeSettings discard the whole file and return the
  // defaults.
  if (!j.is_object()) return false;
  auto is = [&](std::string_view key, auto test) {
    auto it = j.find(key);
    // A null member counts as absent and passes, whatever type the key expects.
    return it == j.end() || it->is_null() || test(*it);
  };
  auto isBool = [](const Json& v) { return v.is_boolean(); };
  auto isString = [](const Json& v) { return v.is_string(); };
  auto isInt = [](const Json& v) { return v.is_number_integer(); };
  auto isStrings = [](const Json& v) {
    return v.is_array() && std::all_of(v.begin(), v.end(),
                                       [](const Json& e) { return e.is_string() || e.is_null(); });
  };
  auto isFlags = [](const Json& v) {
    if (!v.is_object()) return false;
    for (const auto& [k, e] : v.items()) {
      if (!e.is_boolean() && !e.is_null()) return false;
    }
    return true;
  };
  return is("v", isInt) && is("enabled", isBool) && is("prefix", isString) &&
         is("aliases", isStrings) && is("allowed", isStrings) && is("templates", isFlags) &&
         is("cooldown", isInt) && is("perPlayer", isInt) && is("perServer", isInt) &&
         is("budget", isInt) && is("looseNames", isBool) && is("anyThread", isBool) &&
         is("pattern", isString) && is("custom", isStrings);
}

// The member as T when present and not null.
template <typename T>
std::optional<T> member(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  // get cannot throw here, because wellTyped has already checked every key read this way.
  return it->get<T>();
}

std::vector<std::string> strings(const Json& j, std::string_view key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  // Null entries become empty strings, which checkPrefix rejects, so they are skipped as aliases.
  for (const Json& e : *it) out.push_back(e.is_string() ? e.get<std::string>() : "");
  return out;
}

}  // namespace

Settings decodeSettings(std::string_view text) {
  Settings s = DefaultSettings();
  // Parsing without exceptions: malformed text gives a discarded value, and that falls back to the
  // defaults.
  Json j = Json::parse(util::StripBOM(text), nullptr, false);
  if (j.is_discarded() || !wellTyped(j)) return s;
  // A file without "v" counts as version 0 and falls under the old-default rule below.
  const int64_t version = member<int64_t>(j, "v").value_or(0);
  if (auto v = member<bool>(j, "enabled")) s.Enabled = *v;
  if (auto v = member<std::string>(j, "prefix"); v && checkPrefix(*v)) s.Prefix = *v;
  for (const std::string& a : strings(j, "aliases")) {
    // Only the first eight valid aliases are kept. Unlike Apply, there is no trimming or
    // deduplication here.
    if (s.Aliases.size() == kMaxAliases) break;
    if (checkPrefix(a)) s.Aliases.push_back(a);
  }
  for (const std::string& name : strings(j, "allowed")) {
    // Allowed names are filtered but not deduplicated or re-sorted.
    if (validSender(name, false).empty()) s.Allowed.push_back(name);
  }
  if (auto it = j.find("templates"); it != j.end() && it->is_object()) {
    for (const auto& [id, on] : it->items()) {
      if (on.is_boolean() && s.Templates.contains(id)) s.Templates[id] = on.get<bool>();
    }
  }
  const std::vector<std::string> custom = strings(j, "custom");
  for (const limitRule& l : kLimits) {
    auto v = member<int64_t>(j, l.key);
    // A missing or out-of-range value keeps the current default, and the limit is not marked as
    // set.
    if (!v || *v < 0 || *v > l.max) continue;
    const int64_t current = s.*l.field;
    bool take = version >= 2 ? std::find(custom.begin(), custom.end(), l.key) != custom.end()
                             : *v != l.oldDefault && *v != current;
    if (!take) continue;
    s.*l.field = *v;
    s.custom |= l.bit;
  }
  if (auto v = member<bool>(j, "looseNames")) s.Loose = *v;
  if (auto v = member<bool>(j, "anyThread")) s.AnyThread = *v;
  if (auto v = member<std::string>(j, "pattern")) {
    // The pattern is kept only if it compiles to a usable expression.
    if (auto re = compilePattern(*v); re && *re) s.Pattern = *v;
  }
  return s;
}

Settings loadSettings(const fs::path& dir) {
  const fs::path path = dir / kSettingsFile;
  std::error_code ec;
  // A missing or unreadable file fails here and yields the defaults, as does anything over 1 MiB.
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxFileBytes) return DefaultSettings();
  auto text = util::ReadFile(path);
  if (!text) return DefaultSettings();
  return decodeSettings(*text);
}

std::string encodeSettings(const Settings& s) {
  OrderedJson j = OrderedJson::object();
  // OrderedJson keeps insertion order, so "v" is written first, followed by the interface fields
  // and then "custom".
  j["v"] = 2;
  OrderedJson fields = ToJson(s);
  for (auto& [k, v] : fields.items()) j[k] = std::move(v);
  OrderedJson custom = OrderedJson::array();
  for (const limitRule& l : kLimits) {
    // "custom" lists the keys of the set limits in kLimits order. This is the list decodeSettings
    // checks for version 2.
    if ((s.custom & l.bit) != 0) custom.push_back(l.key);
  }
  j["custom"] = std::move(custom);
  return encodeJSON(j);
}

Status saveSettings(const fs::path& dir, const Settings& s) {
  return writeFile(dir / kSettingsFile, encodeSettings(s));
}

std::string encodeJSON(const OrderedJson& v) { return util::Dump(v, 2) + "\n"; }

Status writeFile(const fs::path& path, std::string_view bytes) {
  // The lock is held only for the atomic replace; the bytes are already prepared by the caller.
  util::FileLock lock(path);
  return util::WriteFileAtomic(path, bytes, 0644);
}

Status writeJSON(const fs::path& path, const OrderedJson& v) {
  return writeFile(path, encodeJSON(v));
}

}  // namespace th::chatai
