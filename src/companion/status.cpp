// The status view of one server and the settings change (Service::StatusOf,
// Service::SetSettings), and the name rules of a new companion.
#include "companion/status.h"

#include <fmt/format.h>

#include <algorithm>

#include "companion/service.h"
#include "companion/service_room.h"
#include "util/text.h"
#include "util/text_space.h"

namespace th::companion {

// Config fields come first, then the extras. "applied" appears only once the mod has reported what
// it applied.
OrderedJson ToJson(const SettingsView& s) {
  OrderedJson j = ToJson(s.config);
  if (s.applied) j["applied"] = ToJson(*s.applied);
  j["pending"] = s.pending;
  j["defaultDeny"] = s.defaultDeny;
  j["maxLimit"] = s.maxLimit;
  j["maxZones"] = s.maxZones;
  return j;
}

// Unset or zero fields are left out, and busy is written only when true.
OrderedJson ToJson(const LinkView& l) {
  OrderedJson j{{"state", l.state}};
  if (l.since) j["since"] = util::FormatRFC3339Nano(*l.since);
  if (!l.addr.empty()) j["addr"] = l.addr;
  if (!l.error.empty()) j["error"] = l.error;
  if (l.busy) j["busy"] = true;
  if (l.rttMs != 0) j["rttMs"] = l.rttMs;
  if (!l.mod.empty()) j["mod"] = l.mod;
  if (!l.playerEngine.empty()) j["playerEngine"] = l.playerEngine;
  if (!l.session.empty()) j["session"] = l.session;
  if (l.protocol != 0) j["protocol"] = l.protocol;
  if (!l.ops.empty()) j["ops"] = l.ops;
  if (!l.features.empty()) j["features"] = l.features;
  return j;
}

OrderedJson ToJson(const View& v) {
  OrderedJson client = OrderedJson::array(), comps = OrderedJson::array(),
              events = OrderedJson::array();
  for (const ClientMod& c : v.client) client.push_back(ToJson(c));
  for (const Companion& c : v.companions) comps.push_back(ToJson(c));
  for (const EventView& e : v.events) events.push_back(ToJson(e));
  return OrderedJson{{"inst", v.inst},
                     {"serverStatus", v.serverStatus},
                     {"online", v.online},
                     {"install", ToJson(v.install)},
                     {"client", std::move(client)},
                     {"settings", ToJson(v.settings)},
                     {"link", ToJson(v.link)},
                     {"companions", std::move(comps)},
                     {"events", std::move(events)},
                     {"restart", v.restart}};
}

namespace {

std::string cornerText(int64_t x, int64_t y, int64_t z) {
  return fmt::format("[{} {} {}]", x, y, z);
}

// Builds a canonical text per zone, with corners ordered per axis and the list sorted. Zones equal
// up to corner order or list order then compare equal. Example: min [5,0,-1] and max [1,2,3] give
// [1 0 -1] and [5 2 3].
std::vector<std::string> zoneTexts(const std::vector<Zone>& zones) {
  std::vector<std::string> out;
  for (const Zone& z : zones) {
    const auto lo = [&](int i) { return std::min(z.min[i], z.max[i]); };
    const auto hi = [&](int i) { return std::max(z.min[i], z.max[i]); };
    out.push_back(z.name + "|" + z.dim + "|" + cornerText(lo(0), lo(1), lo(2)) + "|" +
                  cornerText(hi(0), hi(1), hi(2)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Control characters count only among the first 256 code points. A fixed set of ASCII and
// full-width punctuation is also refused.
bool forbiddenInName(char32_t r) {
  static const std::u32string bad = U"@＠/／、:：,，<>\"\\§";
  return (r <= 0xFF && util::IsControlRune(r)) || bad.find(r) != std::u32string::npos;
}

}  // namespace

// The file counts as applied when the limits are equal, the attack deny lists hold the same
// entries in any order, and the zones match by canonical text. StatusOf uses this for "pending".
bool sameConfig(const Config& file, const ModConfig& applied) {
  if (file.MaxCompanions != applied.maxCompanions) return false;
  if (sorted(file.AttackDeny) != sorted(applied.attackDeny)) return false;
  return zoneTexts(file.Zones) == zoneTexts(applied.zones);
}

// Counts runes for the length check, then scans each rune for whitespace or a forbidden character.
Status CheckName(const std::string& name) {
  const size_t n = util::RuneCount(name);
  if (n < 1 || n > static_cast<size_t>(kMaxCompanionLimit)) {
    return Errorf("伙伴的名字要 1–{} 个字", 16);
  }
  for (size_t i = 0; i < name.size();) {
    char32_t r = 0;
    size_t len = 1, space = 0;
    // A byte that does not decode is checked as U+FFFD.
    if (!util::DecodeRune(name, i, &r, &len)) r = 0xFFFD;
    if (util::IsSpaceAt(name, i, &space) || forbiddenInName(r)) {
      return Errorf(
          "伙伴的名字「{}」里有不能用的字符（空格、@、/、、、冒号、逗号、< > \" \\ §）："
          "玩家要在聊天里用「@名字」叫它",
          name);
    }
    // Advances at least one byte, so a reported length of zero cannot stall the loop.
    i += std::max<size_t>(len, 1);
  }
  return Ok();
}

// Builds one server's view. An unknown instance gives 404 and an unreadable config gives 500.
Result<View> Service::StatusOf(const std::string& name) {
  auto info = d_.instances->Info(name);
  if (!info) return Error::Wrap(info.error().message(), info.error(), 404);
  View v{.inst = info->Name.empty() ? name : info->Name,
         .serverStatus = info->Status,
         .online = info->Online,
         .install = installView(*info)};
  // Client mods are listed only for a supported install whose loader and game version have a jar
  // in the manifest.
  if (auto m = manifest(); m && v.install.Supported) {
    if (const jar::Jar* j = (*m)->Find(v.install.Loader, v.install.MC)) {
      v.client = clientMods(**m, *j, bases_.Web);
    }
  }
  auto cfg = ReadConfig(info->Dir);
  if (!cfg) {
    return Error::Wrap("读伙伴模组的配置失败：" + cfg.error().message(), cfg.error(), 500);
  }
  v.settings = SettingsView{.config = *cfg, .defaultDeny = DefaultAttackDeny()};

  std::shared_ptr<Client> client;
  std::optional<Welcome> welcome;
  {
    std::lock_guard lock(mu_);
    room& r = roomLocked(name);
    v.restart = r.restart;
    if (r.lnk) client = r.lnk->c;
    // Events are stored oldest first, so reversing them shows the newest first.
    v.events.assign(r.events.rbegin(), r.events.rend());
    // Companions and the applied config are shown only once a greeting has come.
    if (r.welcome) {
      for (const auto& [id, c] : r.comps) v.companions.push_back(c);
      if (r.modCfg) v.settings.applied = *r.modCfg;
      welcome = r.welcome;
    }
  }

  LinkView& l = v.link;
  // Link state: disabled gives "off", no client gives "waiting", and otherwise the client's phase
  // decides.
  if (!cfg->Enabled) {
    l.state = "off";
  } else if (client) {
    const State s = client->State();
    l.since = s.Since;
    l.addr = s.Addr;
    l.error = s.LastError;
    l.busy = s.Busy;
    l.rttMs = s.RTTMs;
    switch (s.phase) {
      case Phase::kLive:
        // The link turns live a moment before the room takes the mod's greeting; until
        // then there is no mod or companion to show, so the view still says connecting.
        l.state = welcome ? "live" : "connecting";
        l.error.clear();
        break;
      case Phase::kStopped:
        l.state = "failed";
        break;
      case Phase::kRetrying:
        l.state = "retrying";
        break;
      default:
        l.state = "connecting";
    }
  } else {
    l.state = "waiting";
  }
  // The quiet states hide the mod details and clear the companions, even though the room keeps the
  // last greeting.
  const bool quiet = l.state == "off" || l.state == "waiting";
  if (welcome && !quiet) {
    l.mod = welcome->mod;
    l.playerEngine = welcome->playerEngine;
    l.session = welcome->session;
    l.protocol = welcome->protocol;
    l.ops = welcome->ops;
    l.features = welcome->features;
  }
  // "pending" is worked out only while live with an applied config known; otherwise it keeps its
  // default.
  if (l.state == "live" && v.settings.applied) {
    v.settings.pending = !sameConfig(*cfg, *v.settings.applied);
  }
  if (quiet) v.companions.clear();
  // Unknown states show as busy and unknown results as failed, so readers see only these values.
  static const std::vector<std::string> states = {"starting", "idle", "busy"};
  static const std::vector<std::string> results = {"done",      "failed",     "timeout",
                                                   "cancelled", "incomplete", "superseded"};
  for (Companion& c : v.companions) {
    if (!contains(states, c.state)) c.state = "busy";
    if (c.lastResult && !contains(results, c.lastResult->result)) c.lastResult->result = "failed";
  }
  return v;
}

// Holds the instance lock while it validates, writes the file, stamps settled and starts or drops
// the link.
Result<View> Service::SetSettings(const std::string& name, std::optional<bool> enabled,
                                  const Patch& patch) {
  auto held = lockInstance(name);
  auto info = d_.instances->Info(name);
  if (!info) return Error::Wrap(info.error().message(), info.error(), 404);
  const bool anyPart = patch.MaxCompanions || patch.AttackDeny || patch.DenyDefault || patch.Zones;
  // Switching off is always possible, also where the companion cannot be installed.
  const bool onlyOff = enabled && !*enabled && !anyPart;
  const InstallView iv = installView(*info);
  if (!iv.Supported && !onlyOff) return Error(iv.Reason, 400);
  // Enabling is refused while the first listed mod is missing.
  if (enabled && *enabled && !iv.Mods.empty() && iv.Mods.front().State == "missing") {
    return Error("先装伙伴模组，再打开", 400);
  }
  auto checked = patch.Check();
  if (!checked) return Error::Wrap(checked.error().message(), checked.error(), 400);
  // The stamp lets runLink treat this rewrite as the start of its quick retries for kSettleAge.
  auto settle = [&] {
    std::lock_guard lock(mu_);
    roomLocked(name).settled = std::chrono::steady_clock::now();
  };
  if (anyPart) {
    auto r = Update(info->Dir, patch);
    if (!r) return Error::Wrap("写伙伴模组的配置失败：" + r.error().message(), r.error(), 500);
    settle();
  }
  // Enabling writes the config with the ports other instances use, stamps it, then starts the link
  // with ensure.
  if (enabled && *enabled) {
    auto r = EnsureConfig(info->Dir, portsInUse(name));
    if (!r) return Error::Wrap("写伙伴模组的配置失败：" + r.error().message(), r.error(), 500);
    settle();
    ensure(name);
  } else if (enabled) {
    drop(name, "Tarnhold 关掉了伙伴", true);
    auto r = Disable(info->Dir);
    if (!r) return Error::Wrap("写伙伴模组的配置失败：" + r.error().message(), r.error(), 500);
  }
  held.unlock();
  return StatusOf(name);
}

}  // namespace th::companion
