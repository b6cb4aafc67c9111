// Online players and the three player lists of a server folder.
//
// The Manager follows each run's console (Manager::trackPlayers) to keep the set of
// online names of an instance and publishes "player.join" / "player.leave". The lists
// are the files the game server keeps in its folder ("whitelist.json", "ops.json",
// "banned-players.json"): arrays of objects of which only the string members "name"
// and "uuid" are read; every other member and every object that an edit does not
// remove survives a rewrite unchanged, in its order.
//
// Manager::PlayerAction sends the game's own command to a running server and edits the
// list file of a stopped one. Edits of one file are serialised within the process and
// written atomically; a file that exists but is not a JSON array of objects is never
// overwritten (the edit is refused), so a hand-edited list with a typo is not lost.
//
// Threads: every function here may be called from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::inst {

class Instance;

// The player-list files in a server folder.
inline constexpr char kWhitelistFile[] = "whitelist.json";
inline constexpr char kOpsFile[] = "ops.json";
inline constexpr char kBannedFile[] = "banned-players.json";

// One entry of a list file.
struct PlayerEntry {
  std::string name;
  std::string uuid;  // "" when the entry has none

  bool operator==(const PlayerEntry&) const = default;
};

// What GetPlayers returns.
struct PlayerLists {
  std::vector<std::string> online;  // ascending byte order
  std::vector<PlayerEntry> whitelist;
  std::vector<PlayerEntry> ops;
  std::vector<PlayerEntry> banned;
};

// {"online", "whitelist", "ops", "banned"} in this order, each always an array; entries
// as {"name", "uuid"}.
OrderedJson ToJson(const PlayerLists& lists);

// The player-name rule: 1 to 16 ASCII letters, digits or underscores.
inline constexpr char kBadPlayerName[] = "玩家名不合法（1~16 位字母数字下划线）";

// The name-based (version 3) UUID the game gives a player on an offline-mode server:
// MD5 of "OfflinePlayer:" + name, lower-case 8-4-4-4-12 hex.
std::string offlineUUID(std::string_view name);

// Empties the online set of an instance (under its online lock).
void clearOnline(Instance& in);

// ---- List files (each takes the file's path) ----

// One entry per object whose "name" is a non-empty string, in file order. A missing or
// unreadable file reads as empty.
std::vector<PlayerEntry> readPlayerFile(const std::filesystem::path& path);
// The objects of the file; empty on any read or parse failure.
std::vector<OrderedJson> readPlayerRaw(const std::filesystem::path& path);
// Writes the list indented by two spaces (an empty list as "[]"), atomically, 0644.
Status writePlayerRaw(const std::filesystem::path& path, const std::vector<OrderedJson>& list);
// Appends `entry` unless an object's "name" equals `player` under case folding, in
// which case nothing is written. A file that cannot be parsed is refused.
Status upsertPlayerFile(const std::filesystem::path& path, std::string_view player,
                        const OrderedJson& entry);
// Drops every object whose "name" equals `player` under case folding and writes the
// rest (also when nothing was removed). A file that cannot be parsed is refused.
Status removeFromPlayerFile(const std::filesystem::path& path, std::string_view player);

// The objects a player action adds to each file. `created` is the ban time as
// "2024-05-01 21:30:05 +0800".
OrderedJson whitelistEntry(std::string_view uuid, std::string_view name);
OrderedJson opEntry(std::string_view uuid, std::string_view name);
OrderedJson banEntry(std::string_view uuid, std::string_view name, std::string_view created);

// Whether `a` and `b` are equal under Unicode simple case folding, for names of the
// list files (`b` is a checked player name, so only folds that reach ASCII matter).
bool playerNameFold(std::string_view a, std::string_view b);

}  // namespace th::inst
