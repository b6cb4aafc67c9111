// Backups of configuration files, kept in ".tarnhold/config-backups" inside the server
// folder so that every change of the configuration operations can be undone.
//
// One backup is the file's exact bytes under "<sanitised path>~<YYYYMMDD-HHMMSS.mmm>"
// (local time); the backups of one file sort by name in the order of their times, and
// the newest 20 are kept. Stateless functions over the file system; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/result.h"

namespace th::ops::catalog {

// The backup folder, relative to the server folder.
inline constexpr std::string_view kConfigBackupDir = ".tarnhold/config-backups";
// How many backups of one file are kept.
inline constexpr size_t kConfigBackupsKept = 20;

// The start of every backup name of the file at `rel` (server-relative, "/"): the path
// with "/" as "__" and other runs of characters outside [A-Za-z0-9_.-] as "_", then "~".
// A path that this mapping could confuse with another (a replaced character, or "__"
// already in it) also gets "-" and 8 hex digits of its SHA-256 before the "~", so that
// two files never share backups.
std::string backupPrefix(std::string_view rel);

// The names of the file's backups in `dir`'s backup folder, oldest first.
std::vector<std::string> configBackups(const std::string& dir, std::string_view rel);

// Stores `raw` as a new backup of `rel` stamped with `now` (the next free millisecond
// when that name is taken), then deletes the oldest backups of the file until 20
// remain. Returns the new backup's path relative to the server folder.
Result<std::string> backupConfig(const std::string& dir, std::string_view rel, std::string_view raw,
                                 util::SysTime now);

// Creates `path` and its missing parents with mode 0755.
Status makeDirs(const std::string& path);

}  // namespace th::ops::catalog
