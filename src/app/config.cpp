#include "app/config.h"

#include <mutex>
#include <shared_mutex>

#include "app/config_codec.h"
#include "app/paths.h"
#include "app/state.h"
#include "util/files.h"
#include "util/text.h"

namespace th::app {

namespace {

// Guards the live settings and every write of config.json.
std::shared_mutex& Mu() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

Config& Live() {
  static auto* live = new Config();
  return *live;
}

// Writes the live value over config.json. A failure is ignored on purpose: the change
// stays in force for this run and the file keeps its old content.
// REQUIRES: Mu() held for writing.
void SaveLocked() {
  std::string path = ConfigPath();
  if (path.empty()) return;
  (void)util::WriteFileAtomic(path, EncodeConfig(Live()), 0600);
}

// Appends the cleaned `dir` unless it is empty, the cleaned default, or already listed.
bool AddRoot(std::vector<std::string>& list, const std::string& dir,
             const std::string& default_dir) {
  if (dir.empty()) return false;
  std::string clean = util::CleanPath(dir);
  if (clean == util::CleanPath(default_dir)) return false;
  for (const std::string& entry : list) {
    if (util::CleanPath(entry) == clean) return false;
  }
  list.push_back(std::move(clean));
  return true;
}

bool SameFolder(const std::string& a, const std::string& b) {
  return util::EqualFoldASCII(util::CleanPath(a), util::CleanPath(b));
}

void AddUnique(std::vector<std::string>& out, const std::string& dir) {
  if (dir.empty()) return;
  std::string clean = util::CleanPath(dir);
  for (const std::string& entry : out) {
    if (entry == clean) return;
  }
  out.push_back(std::move(clean));
}

}  // namespace

namespace internal {

void ResetAndLoadConfig(const std::string& config_path) {
  Config loaded;
  if (auto text = util::ReadFile(config_path)) {
    if (auto decoded = DecodeConfig(*text); decoded && !decoded->source.empty()) {
      loaded = std::move(*decoded);
      if (loaded.updateRepo.empty()) loaded.updateRepo = std::string(kDefaultUpdateRepo);
    }
  }
  std::unique_lock lock(Mu());
  Live() = std::move(loaded);
}

}  // namespace internal

Config GetConfig() {
  std::shared_lock lock(Mu());
  return Live();
}

Result<Config> UpdateConfig(const std::function<Status(Config&)>& modify) {
  std::unique_lock lock(Mu());
  Config next = Live();
  if (Status s = modify(next); !s) return s.error();
  if (next.source != "mirror" && next.source != "official") next.source = "auto";
  const Config& old = Live();
  if (next.serversDir != old.serversDir) AddRoot(next.roots, old.serversDir, DefaultServersDir());
  if (next.backupsDir != old.backupsDir) {
    AddRoot(next.backupRoots, old.backupsDir, DefaultBackupsDir());
  }
  Live() = next;
  SaveLocked();
  return next;
}

void RememberRoot(const std::string& dir) {
  std::unique_lock lock(Mu());
  if (AddRoot(Live().roots, dir, DefaultServersDir())) SaveLocked();
}

void RememberInstanceDir(const std::string& dir) {
  if (dir.empty()) return;
  std::string clean = util::CleanPath(dir);
  std::unique_lock lock(Mu());
  for (const std::string& entry : Live().instanceDirs) {
    if (SameFolder(entry, clean)) return;
  }
  Live().instanceDirs.push_back(clean);
  SaveLocked();
}

void ForgetInstanceDir(const std::string& dir) {
  if (dir.empty()) return;
  std::unique_lock lock(Mu());
  auto& dirs = Live().instanceDirs;
  size_t before = dirs.size();
  std::erase_if(dirs, [&](const std::string& entry) { return SameFolder(entry, dir); });
  if (dirs.size() != before) SaveLocked();
}

std::string ServersRoot() {
  Config cfg = GetConfig();
  return cfg.serversDir.empty() ? DefaultServersDir() : util::CleanPath(cfg.serversDir);
}

std::string BackupsRoot() {
  Config cfg = GetConfig();
  return cfg.backupsDir.empty() ? DefaultBackupsDir() : util::CleanPath(cfg.backupsDir);
}

std::vector<std::string> InstanceRoots() {
  Config cfg = GetConfig();
  std::vector<std::string> out;
  AddUnique(out, DefaultServersDir());
  AddUnique(out, cfg.serversDir);
  for (const std::string& r : cfg.roots) AddUnique(out, r);
  return out;
}

std::vector<std::string> AllBackupRoots() {
  Config cfg = GetConfig();
  std::vector<std::string> out;
  AddUnique(out, cfg.backupsDir);
  AddUnique(out, DefaultBackupsDir());
  for (const std::string& r : cfg.backupRoots) AddUnique(out, r);
  return out;
}

std::vector<std::string> InstanceDirs() {
  std::shared_lock lock(Mu());
  return Live().instanceDirs;
}

int BackupKeep() {
  int keep = GetConfig().backupKeep;
  if (keep <= 0) return 10;
  if (keep > 1000) return 1000;
  return keep;
}

bool OfficialOnly() {
  std::shared_lock lock(Mu());
  return Live().source == "official";
}

bool MirrorOnly() {
  std::shared_lock lock(Mu());
  return Live().source == "mirror";
}

bool MirrorFirst() {
  std::shared_lock lock(Mu());
  return Live().source != "official";
}

void TrustHost(std::string_view host, std::string_view scope) {
  std::string_view trimmed = util::TrimSpace(host);
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string name = util::ToLowerASCII(trimmed);
  if (name.empty()) return;
  std::string sc(scope);
  (void)UpdateConfig([&](Config& cfg) -> Status {
    for (const TrustedHost& h : cfg.trustedHosts) {
      if (h.host == name && h.scope == sc) return Ok();
    }
    cfg.trustedHosts.push_back({.host = name, .scope = sc, .at = util::WallClock().Now()});
    return Ok();
  });
}

std::function<bool(std::string_view)> TrustedHostFunc(std::string scope) {
  return [scope = std::move(scope)](std::string_view host) {
    std::shared_lock lock(Mu());
    for (const TrustedHost& h : Live().trustedHosts) {
      if (h.host == host && h.scope == scope) return true;
    }
    return false;
  };
}

}  // namespace th::app
