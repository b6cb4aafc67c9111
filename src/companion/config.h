// The companion mod's configuration file, "config/tarnhold/companion.properties" in a
// server folder. The mod reads it and applies changes within about 2 s; the program is
// its other writer: it switches the control port on and off, picks a port no other
// server of this program uses, makes the token the link presents, and writes the
// companion limit, the creatures companions may not attack and the no-dig zones.
//
// Keys: enabled, port, token, max_companions, attack_deny and "nodig." + zone name.
// Problems in the file never stop reading (the bad part is skipped or defaulted and
// listed in `Problems`); only `Problem()` keeps a link from connecting.
//
// Every write goes through `edit`: read, change, render, and write only when the bytes
// differ, whole (bridge::WriteFileAtomic, mode 0600: the file holds the token) under the
// file's util::FileLock, keeping the user's lines, comments, order, byte-order mark and
// line ends. Stateless otherwise; every function is safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/records.h"
#include "util/json.h"
#include "util/result.h"

namespace th::bridge {
class Props;
}

namespace th::companion {

inline constexpr int kDefaultPort = 24480;
inline constexpr int kPortRange = 100;  // 24480 to 24579 are tried first
inline constexpr int kMaxCompanionLimit = 16;
inline constexpr int kDefaultMaxCompanions = 4;
inline constexpr int kMaxZones = 64;
inline constexpr int kMaxDenyIDs = 64;
inline constexpr int kMaxXZ = 30000000;
inline constexpr int kMaxY = 2048;

// The creatures companions may not attack unless the file says otherwise.
const std::vector<std::string>& DefaultAttackDeny();

// The file as read. JSON (the settings view) never holds the token.
struct Config {
  bool Exists = false;
  bool Enabled = false;
  int Port = kDefaultPort;  // -1 when the value is not a number
  std::string Token;
  int MaxCompanions = kDefaultMaxCompanions;
  std::vector<std::string> AttackDeny;  // the effective list
  bool DenyDefault = true;              // the key is missing: the default list applies
  std::vector<Zone> Zones;              // sorted by name
  std::vector<std::string> Problems;    // met while reading, in file order

  // The first reason the link cannot use the file, or "": no file, not enabled, a port
  // outside 1024-65535, a token that is not 16-255 visible ASCII bytes.
  std::string Problem() const;
};
OrderedJson ToJson(const Config& c);

// <dir>/config/tarnhold/companion.properties
std::filesystem::path ConfigPath(const std::filesystem::path& server_dir);

// A missing file gives the defaults with Exists false; other read failures are errors.
Result<Config> ReadConfig(const std::filesystem::path& server_dir);
// The Config of a document; `exists` is copied into it.
Config configFrom(const bridge::Props& p, bool exists);

// An entity type id, trimmed, lower-case with an optional namespace ("minecraft:" is
// added when there is none); else "「text」不是生物种类的 ID（如 minecraft:villager）".
Result<std::string> NormalizeEntityID(std::string_view text);
// A "nodig." zone of the file: "dim x1 y1 z1 x2 y2 z2", separated by blanks or commas.
Result<Zone> ParseZone(std::string_view name, std::string_view value);

// A change the interface asks for; every part optional.
struct Patch {
  std::optional<int> MaxCompanions;
  std::optional<std::vector<std::string>> AttackDeny;
  bool DenyDefault = false;                // back to the default list
  std::optional<std::vector<Zone>> Zones;  // an empty list means no zones

  // The normalised patch, or the first thing wrong with it.
  Result<Patch> Check() const;
};

// Whether a port is taken (by another server's companion or any server's voice bridge)
// or can be bound right now.
using PortTest = std::function<bool(int port)>;

struct Edited {
  bool changed = false;  // the file was written
  Config config;         // as it now stands, Exists true
};

// A change of the document: told whether the file is new and what it reads as now.
using Change = std::function<Status(bridge::Props& doc, bool is_new, const Config& now)>;
// The one read-change-write path of the three writers below. A missing file starts as
// four comment lines with CR LF ends. A failing change writes nothing.
Result<Edited> edit(const std::filesystem::path& server_dir, const Change& change);

// Makes the file ready for a link: enabled, a port that `in_use` does not name (kept
// when valid, else pickPort's choice) and a usable token (else a new random one).
// `can_bind` defaults to canBindLocal.
Result<Edited> EnsureConfig(const std::filesystem::path& server_dir, const PortTest& in_use,
                            const PortTest& can_bind = nullptr);
// Turns `enabled` off; a missing file stays missing. Whether the file was written.
Result<bool> Disable(const std::filesystem::path& server_dir);
// Checks the patch and writes it; nothing is written when the check fails.
Result<Config> Update(const std::filesystem::path& server_dir, const Patch& patch);

// The first port from 24480 (of 100) that `in_use` does not name and `can_bind`
// accepts; else one the system picks; else 24480.
int pickPort(const PortTest& in_use, const PortTest& can_bind);
// Whether a listener on 127.0.0.1 at `port` can be opened now (closed again at once).
bool canBindLocal(int port);

}  // namespace th::companion
