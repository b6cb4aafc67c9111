/*
 * Holds the process-wide settings behind one shared mutex, loads them from config.json for each
 * data root, and writes every change to the file before it takes effect. Readers copy under the
 * shared lock. Each mutator edits a copy of the live value under the exclusive lock and hands it
 * to CommitLocked, which swaps it in only after a successful save. A reason left in BadPending at
 * load makes the next save move the old file aside first.
 */
#include "app/config.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "app/config_codec.h"
#include "app/paths.h"
#include "app/state.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::app {

namespace {

// Guards the live settings and every write of config.json.
std::shared_mutex& Mu() {
  // Heap-allocated and never deleted, so the mutex still exists for calls made during static
  // destruction at exit.
  static auto* mu = new std::shared_mutex();
  return *mu;
}

Config& Live() {
  static auto* live = new Config();
  return *live;
}

// Why the config.json found at start is kept aside by the first save ("" when it was
// read whole or was missing): a file that did not decode, or whose values were partly
// replaced by defaults, is never silently overwritten.
// REQUIRES: Mu() held.
std::string& BadPending() {
  static auto* why = new std::string();
  return *why;
}

// Writes `cfg` over config.json (whole, mode 0600). The caller makes `cfg` the live
// value only when this succeeds, so a failed save changes nothing.
// REQUIRES: Mu() held for writing.
Status SaveLocked(const Config& cfg) {
  std::string path = ConfigPath();
  // ConfigPath is empty until InitAt has set the data root. The save is then skipped as a success,
  // so the change still becomes live, in memory only.
  if (path.empty()) return Ok();
  if (!BadPending().empty()) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto kept = util::KeepBadFile(path, util::WallClock().Now());
      if (!kept) {
        return Error::Wrap("保存设置失败：没能先把原来那份读不懂的 config.json 留作备份（" +
                               kept.error().message() + "），为免丢掉它，这次没有保存",
                           kept.error(), 500);
      }
      util::Logf("原来的 config.json（{}）已留作 {}", BadPending(), *kept);
    }
    // Cleared only once the file was kept or found gone. A failed keep returns above with the
    // reason intact, so the next save tries again.
    BadPending().clear();
  }
  if (Status s = util::WriteFileAtomic(path, EncodeConfig(cfg), 0600); !s) {
    return Error::Wrap("保存设置失败，改动没有生效: " + s.error().message(), s.error(), 500);
  }
  return Ok();
}

// Saves `next` and, once it is on disk, makes it the live value.
// REQUIRES: Mu() held for writing.
Status CommitLocked(Config next) {
  // Saving first matters: assigning Live() before the write would leave a value in force that the
  // file does not hold.
  if (Status s = SaveLocked(next); !s) return s;
  Live() = std::move(next);
  return Ok();
}

// Appends the cleaned `dir` unless it is empty, the cleaned default, or already listed.
bool AddRoot(std::vector<std::string>& list, const std::string& dir,
             const std::string& default_dir) {
  // Returns whether the list grew, so RememberRoot can skip the save. Entries are compared as
  // cleaned text with letter case kept, unlike SameFolder.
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
  std::string bad;
  auto text = util::ReadFile(config_path);
  std::error_code ec;
  if (!text && std::filesystem::exists(config_path, ec)) {
    util::Logf("读取 config.json 失败（{}），这次先用默认设置", text.error().message());
  } else if (text) {
    std::vector<std::string> bad_fields;
    // Decoding leaves source and updateRepo empty when absent, so a file without a source can be
    // told from one saying "auto".
    auto decoded = DecodeConfig(*text, &bad_fields);
    std::string fallback = "这次全部用默认设置";
    if (!decoded) {
      bad = "读不懂（" + decoded.error().message() + "）";
    } else {
      if (!bad_fields.empty()) {
        bad = "里 " + util::Join(bad_fields, "、") + " 的值类型不对";
        fallback = "这几项先用默认值，其余照常读取";
      }
      // What DecodeConfig gives for "{}" or "null": a file matching it set nothing and is neither
      // loaded nor reported.
      Config empty;
      empty.source.clear();
      empty.updateRepo.clear();
      // Any non-empty source text takes the file, even text that UpdateConfig would later turn
      // into "auto". Example: {"source":"mirror"} alone yields source "mirror" and, because
      // updateRepo decoded empty, kDefaultUpdateRepo.
      if (!decoded->source.empty()) {
        loaded = std::move(*decoded);
        if (loaded.updateRepo.empty()) loaded.updateRepo = std::string(kDefaultUpdateRepo);
      } else if (*decoded != empty) {
        // Without a source the whole file counts as unset; keep what it held.
        if (bad.empty()) bad = "里没有 source";
        fallback = "这次全部用默认设置";
      }
    }
    if (!bad.empty()) {
      util::Logf("config.json {}，{}；下次保存设置前会把原文件留作 config.json.bad-<时间>", bad,
                 fallback);
    }
  }
  // Only the swap runs under the exclusive lock. BadPending is replaced as well, so a reason from
  // an earlier root never moves this root's file aside.
  std::unique_lock lock(Mu());
  Live() = std::move(loaded);
  BadPending() = std::move(bad);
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
  // Case-sensitive: "Mirror" or "" becomes "auto".
  if (next.source != "mirror" && next.source != "official") next.source = "auto";
  const Config& old = Live();
  // Compared as raw text. Example: serversDir changing from "/data/a" to "/data/b" adds "/data/a"
  // to roots, unless it cleans to the default or is already listed, so InstanceRoots still scans
  // the servers left there.
  if (next.serversDir != old.serversDir) AddRoot(next.roots, old.serversDir, DefaultServersDir());
  if (next.backupsDir != old.backupsDir) {
    AddRoot(next.backupRoots, old.backupsDir, DefaultBackupsDir());
  }
  if (Status s = CommitLocked(next); !s) return s.error();
  return next;
}

Status RememberRoot(const std::string& dir) {
  std::unique_lock lock(Mu());
  Config next = Live();
  if (!AddRoot(next.roots, dir, DefaultServersDir())) return Ok();
  return CommitLocked(std::move(next));
}

Status RememberInstanceDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::string clean = util::CleanPath(dir);
  std::unique_lock lock(Mu());
  // Checked on the live list before copying, so a known folder costs neither a copy nor a save.
  // The cleaned spelling is what gets stored.
  for (const std::string& entry : Live().instanceDirs) {
    if (SameFolder(entry, clean)) return Ok();
  }
  Config next = Live();
  next.instanceDirs.push_back(clean);
  return CommitLocked(std::move(next));
}

Status ForgetInstanceDir(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::unique_lock lock(Mu());
  Config next = Live();
  size_t before = next.instanceDirs.size();
  std::erase_if(next.instanceDirs,
                [&](const std::string& entry) { return SameFolder(entry, dir); });
  if (next.instanceDirs.size() == before) return Ok();
  return CommitLocked(std::move(next));
}

Status RequireFullPath(std::string_view dir, std::string_view what) {
  // On POSIX a full path begins with "/". An empty `dir` is refused too.
  if (std::filesystem::path(dir).is_absolute()) return Ok();
  return Errorf("{}要写完整路径（以 / 开头）：{}", what, dir);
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
  // Examples: 0 (unset) and -3 give 10, 5000 gives 1000, 25 stays 25.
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
  // True for "auto", "mirror" and any other text a loaded file held, since loading does not
  // normalise source.
  return Live().source != "official";
}

Status TrustHost(std::string_view host, std::string_view scope) {
  // Example: " Example.COM. " becomes "example.com". Only one trailing dot goes, so "a.." keeps
  // one.
  std::string_view trimmed = util::TrimSpace(host);
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string name = util::ToLowerASCII(trimmed);
  if (name.empty()) return Ok();
  std::string sc(scope);
  auto updated = UpdateConfig([&](Config& cfg) -> Status {
    for (const TrustedHost& h : cfg.trustedHosts) {
      if (h.host == name && h.scope == sc) return Ok();
    }
    cfg.trustedHosts.push_back({.host = name, .scope = sc, .at = util::WallClock().Now()});
    return Ok();
  });
  if (!updated) return updated.error();
  return Ok();
}

std::function<bool(std::string_view)> TrustedHostFunc(std::string scope) {
  // The closure owns its copy of the scope and may outlive this call. Each call takes the shared
  // lock, so it must not run inside an UpdateConfig `modify`. Hosts are compared as exact text.
  return [scope = std::move(scope)](std::string_view host) {
    std::shared_lock lock(Mu());
    for (const TrustedHost& h : Live().trustedHosts) {
      if (h.host == host && h.scope == scope) return true;
    }
    return false;
  };
}

}  // namespace th::app
