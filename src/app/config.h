// The application settings: one process-wide `Config` kept in "config.json" in the
// data root (see app/paths.h for the data root and `Init`).
//
// `GetConfig` hands out a copy; nobody holds a reference to the live value. Changes go
// only through `UpdateConfig` and the remember/forget/trust helpers below, each of
// which saves the file (whole, mode 0600) while it still holds the write lock, so saves
// never interleave. A change takes effect only once it is saved: a failed save returns
// its error (code 500) and the old value stays in force. Every function here may be
// called from any thread once `Init` (or, in tests, `InitAt`) has run; before that they
// work on the defaults and save nothing.
//
// A config.json that does not decode, or whose members are partly of the wrong type
// (those keep their defaults, the rest is read), is logged at start and moved aside as
// "config.json.bad-<time>" by the first save, so that nothing in it is lost unseen.
//
// Tests: `app::InitAt(root)` (app/paths.h) points the whole package at a temporary
// data root, makes its folders and loads its "config.json"; calling it again resets the
// live settings to the defaults and loads the new root. Change settings in a test with
// `UpdateConfig` like production code does.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace th::app {

// A download host the user chose to trust for one scope (only "modpack" is in use).
struct TrustedHost {
  std::string host;   // lower case, no trailing dot
  std::string scope;  // "modpack"
  util::SysTime at;   // when it was trusted; written as RFC 3339 with fractions

  bool operator==(const TrustedHost&) const = default;
};

// The repository the update check reads when "config.json" names none.
inline constexpr std::string_view kDefaultUpdateRepo = "tarnhold-app/tarnhold";

// The settings, field by field in the order they are written to "config.json".
// Every field but `source` is left out of the file when empty, false or zero.
struct Config {
  std::string source = "auto";  // "auto", "mirror" or "official"
  std::string cfApiKey;         // legacy plain CurseForge key; moved to the secret store
  std::string webhookUrl;
  std::string updateRepo = std::string(kDefaultUpdateRepo);  // "owner/name"
  bool checkUpdateOnStart = false;
  bool listenLan = false;          // honoured only together with accessPasswordHash
  std::string accessPasswordHash;  // bcrypt, cost 10
  bool minimizeToTray = false;
  std::string serversDir;  // empty: DefaultServersDir()
  std::string backupsDir;  // empty: DefaultBackupsDir()
  std::vector<std::string> roots;
  int backupKeep = 0;  // see BackupKeep()
  std::vector<std::string> backupRoots;
  bool onboarded = false;
  bool tosAccepted = false;
  std::vector<std::string> instanceDirs;
  std::string chromeColor;  // "#rrggbb" lower case, empty: theme colour
  std::vector<TrustedHost> trustedHosts;

  bool operator==(const Config&) const = default;
};

// A copy of the current settings. Never fails.
Config GetConfig();

// Calls `modify` with a copy of the current settings under the write lock. When it
// returns an error, nothing changes and that error is returned. Otherwise `source` is
// normalised ("mirror"/"official" kept, anything else "auto"), an old `serversDir` /
// `backupsDir` that changed is remembered in `roots` / `backupRoots`, the copy is saved
// and becomes the live value; the new value is returned. A failed save is returned and
// changes nothing.
// REQUIRES: `modify` calls no function of this package (it runs under the lock).
Result<Config> UpdateConfig(const std::function<Status(Config&)>& modify);

// Remembers a parent folder of servers in `roots` (saved only when appended).
Status RememberRoot(const std::string& dir);
// Remembers / forgets an adopted server folder in `instanceDirs`; folders are compared
// cleaned and without regard to letter case.
Status RememberInstanceDir(const std::string& dir);
Status ForgetInstanceDir(const std::string& dir);

// Refuses a storage folder that is not a full path, with "<what>要写完整路径（以 / 开头）：
// <dir>": a relative one would depend on the folder the program happened to start from.
// `what` names the folder to the user ("存放文件夹", "备份文件夹").
Status RequireFullPath(std::string_view dir, std::string_view what);

// `serversDir` cleaned, or DefaultServersDir() when empty.
std::string ServersRoot();
// `backupsDir` cleaned, or DefaultBackupsDir() when empty.
std::string BackupsRoot();
// Folders to scan for servers: DefaultServersDir, serversDir, then roots; cleaned,
// empties skipped, duplicates (as text) dropped.
std::vector<std::string> InstanceRoots();
// Folders that may hold backups: backupsDir, DefaultBackupsDir, then backupRoots.
std::vector<std::string> AllBackupRoots();
// A copy of `instanceDirs`.
std::vector<std::string> InstanceDirs();
// `backupKeep`, 10 for 0 or less, 1000 above 1000.
int BackupKeep();

// Download source policy.
bool OfficialOnly();  // source == "official"
bool MirrorOnly();    // source == "mirror"
bool MirrorFirst();   // source != "official"

// Records `host` (trimmed, one trailing dot dropped, lower case) as trusted for
// `scope`; no second entry for the same host and scope. Saves in both cases.
Status TrustHost(std::string_view host, std::string_view scope);
// A test whether a host (already trimmed, lower case, without trailing dot) is
// trusted for `scope`. The test reads the live settings each time it is called.
std::function<bool(std::string_view host)> TrustedHostFunc(std::string scope);

}  // namespace th::app
