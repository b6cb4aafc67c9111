// Online players (tracking the console) and the player actions of the Manager.
#include "inst/players.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stop_token>
#include <thread>

#include "dl/fetch.h"
#include "events/bus.h"
#include "events/event.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "mclog/mclog.h"
#include "util/crypto.h"
#include "util/deadline.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// One player action: the command sent to a running server and the list file it edits
// while stopped (none for "kick").
struct ActionRow {
  // The name a caller passes to PlayerAction, matched exactly.
  std::string_view action;
  std::string_view command;  // "{}" is the player name
  const char* file;          // nullptr: refused while not running
  // True appends an entry with upsertPlayerFile; false removes matching names with
  // removeFromPlayerFile.
  bool add;
};

constexpr std::array<ActionRow, 7> kActions = {{
    {"op", "op {}", kOpsFile, true},
    {"deop", "deop {}", kOpsFile, false},
    {"whitelist-add", "whitelist add {}", kWhitelistFile, true},
    {"whitelist-remove", "whitelist remove {}", kWhitelistFile, false},
    {"kick", "kick {}", nullptr, false},
    {"ban", "ban {}", kBannedFile, true},
    {"pardon", "pardon {}", kBannedFile, false},
}};

const char kNoOnlineUUID[] =
    "查不到这个玩家的正版 UUID。等服务器开着时再试，会改用游戏里的命令查。";

}  // namespace

// Sets the high nibble of byte 6 to 3 (version) and the top two bits of byte 8 to 10 (variant).
// The 32 hex digits are then split 8-4-4-4-12.
std::string offlineUUID(std::string_view name) {
  auto digest =
      util::HexDecode(util::HashHex(util::Digest::kMD5, "OfflinePlayer:" + std::string(name)));
  std::string b = *digest;
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x30);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = util::HexEncode(b);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

void clearOnline(Instance& in) {
  std::lock_guard lock(in.onlineMu);
  // An empty set is left as it is and raises no list change.
  if (in.online.empty()) return;
  in.online.clear();
  in.ListChanged();
}

// A repeated join (insert fails) or a leave of an unknown name (erase removes 0) changes nothing
// and publishes no event. The list change is signalled under the lock, while the bus event is
// published after it is released.
void Manager::trackPlayers(Instance& in, std::string_view line) {
  mclog::Line l = mclog::Parse(line);
  if (l.Kind != mclog::kKindJoin && l.Kind != mclog::kKindLeave) return;
  bool changed;
  {
    std::lock_guard lock(in.onlineMu);
    changed = l.Kind == mclog::kKindJoin ? in.online.insert(l.Player).second
                                         : in.online.erase(l.Player) > 0;
    if (changed) in.ListChanged();
  }
  if (!changed) return;
  bus().Publish(l.Kind == mclog::kKindJoin ? events::kPlayerJoin : events::kPlayerLeave,
                Json{{"instance", in.Name}, {"player", l.Player}});
}

Result<PlayerLists> Manager::GetPlayers(std::string_view name) const {
  auto in = Get(name);
  // The three lists come straight from the folder's files whether or not the server runs; a
  // missing file yields an empty list.
  if (!in) return in.error();
  const fs::path dir = (*in)->Dir;
  PlayerLists out;
  out.online = (*in)->OnlinePlayers();  // sorted by the set
  out.whitelist = readPlayerFile(dir / kWhitelistFile);
  out.ops = readPlayerFile(dir / kOpsFile);
  out.banned = readPlayerFile(dir / kBannedFile);
  return out;
}

Status Manager::PlayerAction(std::string_view name, std::string_view action,
                             std::string_view player) {
  auto got = Get(name);
  if (!got) return got.error();
  const Instance& in = **got;
  // The rule also keeps control characters and blanks out of the console command.
  if (!mclog::ValidName(player)) return Error(kBadPlayerName);
  auto row = std::find_if(kActions.begin(), kActions.end(),
                          [&](const ActionRow& r) { return r.action == action; });
  if (row == kActions.end()) return Errorf("未知操作: {}", action);

  if (in.Status() == "running") {
    // A running server gets the game's own command and no file is edited. The template is a
    // runtime string, so it goes through fmt::runtime.
    return CommandEcho(name, fmt::format(fmt::runtime(row->command), player), {});
  }
  if (!row->file) return Error("踢出玩家需要服务器运行中");

  // The UUID is looked up before the branch between adding and removing, so a failed online lookup
  // also refuses a removal.
  auto uuid = lookupUUID(in, player);
  if (!uuid) return uuid.error();
  const fs::path file = fs::path(in.Dir) / row->file;
  if (!row->add) return removeFromPlayerFile(file, player);
  OrderedJson entry;
  const std::string_view file_name = row->file;
  if (file_name == kOpsFile) {
    entry = opEntry(*uuid, player);
  } else if (file_name == kBannedFile) {
    entry =
        banEntry(*uuid, player, util::FormatLocal(options_.clock->Now(), "%Y-%m-%d %H:%M:%S %z"));
  } else {
    entry = whitelistEntry(*uuid, player);
  }
  return upsertPlayerFile(file, player, entry);
}

Result<std::string> Manager::lookupUUID(const Instance& in, std::string_view player) const {
  auto props = LoadProps(fs::path(in.Dir) / "server.properties");
  // Online lookup happens only when server.properties loads and "online-mode" is exactly "true".
  // Any other value, or a missing file, gives the offline UUID.
  if (!props || props->Get("online-mode") != std::optional<std::string>("true")) {
    return offlineUUID(player);
  }
  const std::string url =
      options_.profile_base + "/users/profiles/minecraft/" + std::string(player);
  util::Deadline limit({}, options_.profile_limit);
  // The deadline's timer may fail to start; that error is wrapped under the same message as a
  // failed fetch.
  if (const Status& s = limit.started(); !s) return Error::Wrap(kNoOnlineUUID, s.error());
  auto doc = dl::FetchJSON(limit.token(), {url});
  if (!doc) return Error::Wrap(kNoOnlineUUID, doc.error());
  const Json* id = doc->is_object() && doc->contains("id") ? &(*doc)["id"] : nullptr;
  // A usable answer has a string "id" of exactly 32 characters, which is then dashed 8-4-4-4-12
  // into 36 characters.
  if (!id || !id->is_string() || id->get_ref<const std::string&>().size() != 32) {
    return Error(kNoOnlineUUID);
  }
  const std::string& s = id->get_ref<const std::string&>();
  return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4),
                     s.substr(16, 4), s.substr(20));
}

}  // namespace th::inst
