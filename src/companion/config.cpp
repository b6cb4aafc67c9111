// Reading companion.properties into a Config.
#include "companion/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "bridge/config.h"
#include "bridge/props.h"
#include "companion/frames.h"
#include "util/files.h"
#include "util/text.h"

namespace th::companion {

namespace {

constexpr std::string_view kZonePrefix = "nodig.";

// The items of an attack_deny value: separated by blanks, commas or full-width commas.
// Split in one pass rather than by first replacing the full-width commas in a copy: GCC
// reports a false -Wrestrict inside std::string::replace when it inlines that.
std::vector<std::string> DenyItems(std::string_view value) {
  // The full-width comma is more than one byte in UTF-8, so it is matched as a substring before
  // the single-byte separators are tested.
  constexpr std::string_view kWideComma = "，";
  std::vector<std::string> out;
  std::string cur;
  // Empty items are never pushed, so runs of separators produce nothing. For example, "a, ,b"
  // gives ["a", "b"].
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (size_t at = 0; at < value.size();) {
    if (value.substr(at).starts_with(kWideComma)) {
      flush();
      at += kWideComma.size();
      continue;
    }
    const char c = value[at++];
    if (c == ' ' || c == '\t' || c == ',') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

void ReadDeny(std::string_view value, Config* c) {
  // Having the key at all replaces the default list, even when its value is empty: an empty value
  // leaves an empty list with DenyDefault false.
  c->DenyDefault = false;
  c->AttackDeny.clear();
  for (const std::string& item : DenyItems(value)) {
    auto id = NormalizeEntityID(item);
    if (!id) {
      c->Problems.push_back("attack_deny 里的 " + item + " 不对，跳过");
      continue;
    }
    // A duplicate keeps only its first position. Items are compared after normalising, so
    // "villager" and "minecraft:villager" count as the same item.
    if (std::find(c->AttackDeny.begin(), c->AttackDeny.end(), *id) == c->AttackDeny.end()) {
      c->AttackDeny.push_back(std::move(*id));
    }
  }
}

}  // namespace

const std::vector<std::string>& DefaultAttackDeny() {
  static const std::vector<std::string> kList = {"minecraft:villager", "minecraft:wandering_trader",
                                                 "minecraft:iron_golem", "minecraft:snow_golem",
                                                 "minecraft:allay"};
  return kList;
}

std::filesystem::path ConfigPath(const std::filesystem::path& server_dir) {
  return server_dir / "config" / "tarnhold" / "companion.properties";
}

Config configFrom(const bridge::Props& p, bool exists) {
  // One pass over the entries: the last one of a key counts, keys in first-seen order.
  std::map<std::string, std::string, std::less<>> last;
  std::vector<std::string> order;
  for (bridge::PropEntry& e : bridge::entries(p.lines)) {
    // insert_or_assign reports `fresh` only on a key's first insertion. So `order` keeps each
    // key's first position while the value stored is that key's last one.
    auto [it, fresh] = last.insert_or_assign(e.key, std::move(e.val));
    if (fresh) order.push_back(it->first);
  }
  auto get = [&](std::string_view key) -> const std::string* {
    auto it = last.find(key);
    return it == last.end() ? nullptr : &it->second;
  };

  // The defaults are the default deny list with DenyDefault true; they stand when the attack_deny
  // key is absent.
  Config c{.Exists = exists, .AttackDeny = DefaultAttackDeny()};
  if (const std::string* v = get("enabled"))
    c.Enabled = util::EqualFoldASCII(util::TrimSpace(*v), "true");
  if (const std::string* v = get("port")) c.Port = bridge::PortValue(*v, kDefaultPort);
  if (const std::string* v = get("token")) c.Token = std::string(util::TrimSpace(*v));
  if (const std::string* v = get("max_companions")) {
    std::string_view t = util::TrimSpace(*v);
    auto n = util::ParseDecimal(t);
    // An empty value keeps the default without a problem entry, while a value that is not a number
    // or falls outside 1–16 is reported.
    if (n && *n >= 1 && *n <= kMaxCompanionLimit) {
      c.MaxCompanions = int(*n);
    } else if (!t.empty()) {
      c.Problems.push_back(fmt::format("max_companions={} 不对（要是 1–{}），按默认的 {} 个", t,
                                       kMaxCompanionLimit, kDefaultMaxCompanions));
    }
  }
  if (const std::string* v = get("attack_deny")) ReadDeny(*v, &c);
  for (const std::string& key : order) {
    if (!key.starts_with(kZonePrefix)) continue;
    const std::string name = key.substr(kZonePrefix.size());
    // get never returns null here, because every key in `order` is also in `last`.
    auto zone = ParseZone(name, *get(key));
    if (!zone) {
      c.Problems.push_back(fmt::format("禁挖区域 {} 不对，模组会跳过它：{}", name, zone.error()));
    } else if (c.Zones.size() >= kMaxZones) {
      c.Problems.push_back(fmt::format("禁挖区域最多 {} 个，{} 被跳过", kMaxZones, name));
    } else {
      c.Zones.push_back(std::move(*zone));
    }
  }
  std::sort(c.Zones.begin(), c.Zones.end(),
            [](const Zone& a, const Zone& b) { return a.name < b.name; });
  return c;
}

Result<Config> ReadConfig(const std::filesystem::path& server_dir) {
  auto doc = bridge::LoadProps(ConfigPath(server_dir));
  if (!doc) {
    // Only a missing file gives the defaults; any other read error is returned.
    if (doc.error().Is(util::ErrNotExist)) return configFrom(bridge::Props{}, false);
    return doc.error();
  }
  return configFrom(*doc, true);
}

// The checks run in a fixed order, and the first one that fails is the one reported.
std::string Config::Problem() const {
  if (!Exists) return "还没有伙伴模组的配置文件 config/tarnhold/companion.properties";
  if (!Enabled) return "配置里 enabled 不是 true";
  if (Port < 1024 || Port > 65535) return "port 要是 1024 到 65535 之间的数字";
  if (!TokenUsable(Token)) {
    return fmt::format("token 要是 {}–{} 个可见的 ASCII 字符", kMinToken, kMaxToken);
  }
  return "";
}

OrderedJson ToJson(const Config& c) {
  OrderedJson zones = OrderedJson::array();
  for (const Zone& z : c.Zones) zones.push_back(ToJson(z));
  OrderedJson j{{"exists", c.Exists},
                {"enabled", c.Enabled},
                {"port", c.Port},
                {"maxCompanions", c.MaxCompanions},
                {"attackDeny", c.AttackDeny},
                {"attackDenyDefault", c.DenyDefault},
                {"zones", std::move(zones)}};
  if (!c.Problems.empty()) j["problems"] = c.Problems;
  return j;
}

}  // namespace th::companion
