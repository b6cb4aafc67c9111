// The companion page's view of one server (Service::Status): installation, client mods,
// settings with what the mod applied, the link, the companions and recent events. The
// JSON keys are those the page and the operations read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "companion/client.h"
#include "companion/config.h"
#include "companion/install.h"
#include "companion/records.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::companion {

struct EventView;

struct SettingsView {
  Config config;  // the file (never its token)
  std::optional<ModConfig> applied;
  bool pending = false;  // live, and the file differs from what the mod applied
  std::vector<std::string> defaultDeny;
  int maxLimit = kMaxCompanionLimit;
  int maxZones = kMaxZones;
};

struct LinkView {
  std::string state;  // "off", "waiting", "connecting", "live", "retrying", "failed"
  std::optional<util::SysTime> since;
  std::string addr, error;
  bool busy = false;
  double rttMs = 0;
  std::string mod, playerEngine, session;
  int64_t protocol = 0;
  std::vector<std::string> ops, features;
};

struct View {
  std::string inst, serverStatus;
  std::vector<std::string> online;
  InstallView install;
  std::vector<ClientMod> client;
  SettingsView settings;
  LinkView link;
  std::vector<Companion> companions;
  std::vector<EventView> events;  // newest first
  bool restart = false;
};

OrderedJson ToJson(const SettingsView& s);
OrderedJson ToJson(const LinkView& l);
OrderedJson ToJson(const View& v);

// Whether the mod runs what the file says: the limit, the deny list in any order, and
// the zones in any order with either corner first.
bool sameConfig(const Config& file, const ModConfig& applied);

// The rules of a new companion's name ("伙伴的名字要 1–16 个字", no blanks, @, / ...).
Status CheckName(const std::string& name);

}  // namespace th::companion
