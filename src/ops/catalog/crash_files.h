// The crash files of a server folder: game crash reports in "crash-reports" (names like
// "crash-<date>-server.txt") and JVM fatal-error logs in the folder itself
// ("hs_err_pid<digits>.log"). Only files that really lie inside the server folder count;
// a link that leads out of it is passed over. Stateless; any thread (the file system is
// read without locks while a server may write to it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::ops::catalog {

// A file's modification time in local time, as the crash list and the log read print
// it: "2026-10-28 13:10:44".
std::string fileTime(std::filesystem::file_time_type t);

// One entry of the crash list.
struct crashReport {
  std::string name;                       // the file name
  std::string kind;                       // "crash" or "jvm"
  int64_t size = 0;                       // bytes
  std::string modified;                   // local time, "2026-10-28 13:10:44"
  bool thisStart = false;                 // written at or after the server's last start
  std::filesystem::file_time_type mtime;  // for sorting; not serialised
};
// {"name", "kind", "size", "modified", "thisStart"}
OrderedJson crashReportJSON(const crashReport& r);

// Every crash report and JVM fatal-error log of the server folder `dir`, newest first.
// `last_start` is the server's last start (the clock's epoch before the first). Folders
// that cannot be listed and entries that cannot be read are passed over.
std::vector<crashReport> crashFiles(const std::string& dir, util::SysTime last_start);

// Where a crash file a caller names lies: the last path element of the trimmed name,
// looked up in "crash-reports" (kind "crash") or the server folder (kind "jvm"). Any
// other name is code 400.
struct crashLoc {
  std::string path;
  std::string kind;
};
Result<crashLoc> crashPath(const std::string& dir, std::string_view name);

}  // namespace th::ops::catalog
