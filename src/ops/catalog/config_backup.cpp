/*
 * Stores and lists timestamped copies of configuration files. backupPrefix maps a file's path to
 * the start of its backup names, and configBackups finds that file's backups by that prefix plus a
 * well-formed stamp. backupConfig writes a temporary file, links it under the first free stamp,
 * then prunes old backups through configBackups again. Because every stamp has the same width,
 * plain name order is time order. makeDirs creates the folder chain the backups need.
 */
#include "ops/catalog/config_backup.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "ops/catalog/schemas.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::ops::catalog {

namespace fs = std::filesystem;

namespace {

// "YYYYMMDD-HHMMSS.mmm": the length of the time stamp after the "~".
constexpr size_t kStampLen = 19;

bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Position 8 must be '-', position 15 must be '.', and every other position must be a digit.
    bool ok = i == 8 ? c == '-' : i == 15 ? c == '.' : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string Stamp(util::SysTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The double modulo keeps the millisecond part in 0..999 for times before the epoch: ms = -1
  // gives -1 % 1000 = -1, then (-1 + 1000) % 1000 = 999.
  return util::FormatLocal(t, "%Y%m%d-%H%M%S") +
         fmt::format(".{:03d}", ((ms % 1000) + 1000) % 1000);
}

std::string BackupFolder(const std::string& dir) {
  return (fs::path(dir) / kConfigBackupDir).string();
}

}  // namespace

std::string backupPrefix(std::string_view rel) {
  std::string plain;
  for (char c : rel) {
    if (c == '/') {
      plain += "__";
    } else {
      plain += c;
    }
  }
  std::string name = plain;
  RE2::GlobalReplace(&name, backupNameRe(), "_");
  // The hash is added when the pattern replaced something or the path already held "__", the two
  // cases in which distinct paths could map to the same plain name.
  if (name != plain || rel.find("__") != std::string_view::npos) {
    name += "-" + util::Sha256Hex(rel).substr(0, 8);
  }
  return name + "~";
}

std::vector<std::string> configBackups(const std::string& dir, std::string_view rel) {
  std::string prefix = backupPrefix(rel);
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(BackupFolder(dir), ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    // Requiring the rest to be a stamp keeps out the temporary "tmp-" files and the names of other
    // files that merely start with this prefix.
    if (name.starts_with(prefix) && IsStamp(std::string_view(name).substr(prefix.size()))) {
      out.push_back(std::move(name));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::string> backupConfig(const std::string& dir, std::string_view rel, std::string_view raw,
                                 util::SysTime now) {
  const std::string folder = BackupFolder(dir);
  if (Status s = makeDirs(folder); !s) return s.error();
  // The bytes go to a temporary file first and are then linked under a free backup
  // name: never half a backup, and never one backup written over another.
  const std::string prefix = backupPrefix(rel);
  const std::string tmp = folder + "/" + prefix + "tmp-" + util::RandomHex(8);
  if (Status s = util::WriteFileAtomic(tmp, raw, 0644); !s) return s.error();
  // Within a second of drift the new name also sorts after the newest backup, so that
  // a burst of writes in one millisecond keeps its order.
  std::vector<std::string> before = configBackups(dir, rel);
  std::string name;
  for (int tries = 0;; ++tries, now += std::chrono::milliseconds(1)) {
    name = prefix + Stamp(now);
    // For up to 1000 steps, a name that does not sort after the newest backup is skipped; past
    // that, any name that links is taken.
    if (!before.empty() && name <= before.back() && tries < 1000) continue;
    // link refuses an existing target, so a taken name is never overwritten; EEXIST moves on to
    // the next millisecond, up to 2000 tries.
    if (::link(tmp.c_str(), (folder + "/" + name).c_str()) == 0) break;
    int err = errno;
    if (err != EEXIST || tries >= 2000) {
      ::unlink(tmp.c_str());
      return Error(fmt::format("link {}: {}", name, util::ErrnoText(err)));
    }
  }
  ::unlink(tmp.c_str());

  std::vector<std::string> all = configBackups(dir, rel);
  // Deletes from the oldest end until kConfigBackupsKept remain: with 23 backups, indices 0, 1 and
  // 2 go. Removal failures are ignored.
  for (size_t i = 0; i + kConfigBackupsKept < all.size(); ++i) {
    std::error_code ec;
    fs::remove(folder + "/" + all[i], ec);
  }
  return fmt::format("{}/{}", kConfigBackupDir, name);
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  fs::path parent = fs::path(path).parent_path();
  // A root path is its own parent, so this comparison ends the recursion there.
  if (!parent.empty() && parent != fs::path(path)) {
    if (Status s = makeDirs(parent.string()); !s) return s;
  }
  // EEXIST is accepted because another writer may create the folder in between; the check below
  // then refuses anything at that path that is not a folder.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", path, util::ErrnoText(errno)));
  }
  if (!fs::is_directory(path, ec)) return Error(fmt::format("mkdir {}: 不是文件夹", path));
  return Ok();
}

}  // namespace th::ops::catalog
