// World backups: zip files of a server's world folders, kept outside the server folder
// in one folder per server ("<backups root>/<instance name>/").
//
// The Manager makes them (CreateBackup: a hot backup with saving paused while the
// server runs), lists them over every backups root in use or remembered, restores one
// into a stopped server after a safety backup, deletes them and prunes the oldest
// beyond the keep count (see manager.h). This header holds the pieces that need no
// Manager: names, folders, the zip writer and the guarded extractor.
//
// A backup never costs an earlier one: each zip is written under a temporary name and
// renamed when complete, and two backups in the same second get distinct names. A
// restore never loses a world: the backup is checked and extracted beside the world
// first, the current world is kept in a safety backup, and only then are the folders
// swapped. Pruning touches only files whose names are the system's own.
//
// Threads: every function here may be called from any thread; backups run on their
// caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace th::inst {

// One listed backup.
struct BackupInfo {
  std::string file;   // the file name
  double sizeMb = 0;  // bytes / 1048576, not rounded
  std::string time;   // modification time, local, "2024-05-01 21:30:05"
};

// {"file", "sizeMb", "time"} in this order.
OrderedJson ToJson(const BackupInfo& info);

// The labels the system itself gives backups.
inline constexpr char kScheduledLabel[] = "定时";
inline constexpr char kSafetyLabel[] = "还原前自动";

// Each of \ / : * ? " < > | and space becomes "_"; the result is cut to 20 characters.
std::string sanitizeLabel(std::string_view label);

// The backup file name for a local time stamp ("20240501-213005"), a label (sanitised
// here; may be empty) and a sequence number (1: none; n > 1: "_n" before ".zip").
std::string backupName(std::string_view stamp, std::string_view label, int seq = 1);

// Whether a file name is one the system gives backups (date, time, optional label and
// sequence number): only such files are pruned.
bool isSystemBackupName(std::string_view file);

// The world folder names of a server folder: the level name L of "server.properties"
// ("world" by default), L + "_nether" and L + "_the_end", those that exist as folders.
std::vector<std::string> WorldDirs(const std::filesystem::path& dir);
// The three names whether or not they exist.
std::vector<std::string> worldNames(const std::filesystem::path& dir);

// The folder for new backups of an instance, and the folders to look in (one per
// backups root, in root order).
std::string backupDirOf(std::string_view name);
std::vector<std::string> backupDirsOf(std::string_view name);
// The backups roots with the folders each holds, listed once: start-up asks it for every
// server, and most servers have no backup folder to look in.
struct BackupFolders {
  std::vector<std::string> roots;            // in root order
  std::vector<std::set<std::string>> names;  // names[i]: the folders in roots[i]
  // Those of backupDirsOf(name) that existed when listed.
  std::vector<std::string> Of(std::string_view name) const;
};
BackupFolders listBackupFolders();
// Every existing copy of a backup file (the last path element of `file` is used; it
// must end in ".zip"): "非法备份文件名", "备份文件不存在: %s".
Result<std::vector<std::string>> backupCopies(std::string_view name, std::string_view file);

// A backup made: its file name, the symbolic links inside its worlds, which it neither
// follows nor stores, and the pipes, sockets and devices there, which it leaves out
// (paths relative to the server folder, "/" separated).
struct MadeBackup {
  std::string file;
  std::vector<std::string> links;
  std::vector<std::string> specials;
};

// What the backup's reply and console say of the links it left out ("world/region"...;
// the first few are named).
std::string linksNote(const std::vector<std::string>& links);
// The same of everything a backup left out (links, then pipes, sockets and devices); empty
// when it left nothing out.
std::string leftOutNote(const MadeBackup& made);

// Writes a zip of the world folders (paths relative to `dir`, "/" separated, Deflate,
// no modification times, no folder entries, "session.lock" left out, the largest files
// first) to `zip_path`,
// replacing it, and flushes it to disk. Names are stored as UTF-8 where they are, else
// as their bytes. Links and other files that are not regular are left out; the links
// are added to `links` when given. The files are compressed in parallel, one
// worker per core, with memory bounded whatever their sizes and number (the list of
// files goes to an unnamed file beside `zip_path` once it outgrows memory); a file that
// does not shrink is stored. The zip is written beside `zip_path` and renamed over it: on failure
// `zip_path` is left as it was and nothing is left beside it. Pipes, sockets and devices
// are added to `specials` when given. Before the rename its records are read back and
// checked against what was written (zip_readback.h); the error names a mismatch.
Status zipDirs(const std::filesystem::path& dir, const std::vector<std::string>& worlds,
               const std::filesystem::path& zip_path, std::vector<std::string>* links = nullptr,
               std::vector<std::string>* specials = nullptr);

// What unzipTo may assume; the defaults ask the system.
struct UnzipLimits {
  std::optional<uint64_t> free_bytes;  // free bytes where `dest` lies
};
struct UnzipCount {
  int written = 0;  // files extracted
  int skipped = 0;  // files outside the worlds, left out
};

// Extracts the entries of `zip_path` that lie under one of `worlds` into `dest`. Every
// entry is checked before anything is written, and any of these fails the whole call:
// a path that leaves `dest` ("备份内含非法路径: %s"), an absolute name ("备份内含绝对路径:
// %s"), a symbolic link ("备份内含符号链接: %s"), a declared size the stored data cannot
// hold, or more bytes than the free space. No entry is written beyond its declared size.
// Names keep their bytes; "\" separates folders only in entries made on DOS or Windows;
// of two entries with one path the last is written (see unzip_plan.h). Other entries
// (control files such as "instance.json", anything outside the worlds) are skipped and
// counted; folder entries are neither. Its memory is bounded whatever the number of
// entries: the plan goes to an unnamed file beside `dest` once it outgrows memory.
Result<UnzipCount> unzipTo(const std::filesystem::path& zip_path, const std::filesystem::path& dest,
                           const std::vector<std::string>& worlds, const UnzipLimits& limits = {});

}  // namespace th::inst
