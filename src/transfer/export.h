// Exporting a stopped server as a handover pack, as a background task ("transfer-out").
//
// ExportAsync checks the request on the caller's thread, takes the server's packing
// flag (which keeps starts, deletes and a second export of that server out) and starts
// the task; the task collects the worlds, configuration, mods, plugins and player lists
// (and in full mode the core's own files), writes the pack under a temporary name in
// "cache/transfer" and moves it to the destination without ever replacing a file. The
// packing flag is released on every way out of the task.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/pack_zip.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::inst {
class Instance;
class Manager;
}  // namespace th::inst
namespace th::tasks {
class Task;
}

namespace th::transfer {

struct ExportReq {
  std::string Name;   // the server
  bool Full = false;  // carry the core's own files too
  std::string Mode;   // "handover" (also when empty) or "distributable"
  std::string Dest;   // destination folder; empty: DefaultExportDir()
};

// "cache/transfer" of the data root: the default destination and the place of the
// temporary pack.
std::string DefaultExportDir();
// "cache/transfer/import" of the data root: where uploaded packs wait.
std::string UploadDir();

// Checks (server exists and is stopped, destination, mode, packing flag) and starts the
// export task; its id. Nothing starts on an error.
Result<std::string> ExportAsync(inst::Manager& mgr, ExportReq req);

// The task body: collects, packs and places the pack; its full path.
Result<std::string> runExport(std::stop_token stop, tasks::Task& task, const inst::Instance& in,
                              bool full, const std::string& mode, const std::string& dest,
                              const util::Clock& clock);

// The top-level names of a server folder that a pack of `files` leaves out, for the
// task log and the manifest (folders with a trailing "/", in name order), then the
// `links` met below the top in name order. Symbolic links, never followed, are named
// with "（链接）".
std::vector<std::string> leftOut(const std::string& dir, const std::vector<packFile>& files,
                                 std::string_view launch_target,
                                 const std::vector<std::string>& links = {});
// Whether a regular file lies anywhere below `dir` (links not followed); true when the
// walk fails.
bool hasRegularFile(const std::string& dir);
// Whether a lower-cased top-level ".jar" name belongs to the server core.
bool coreJar(std::string_view lower, std::string_view launch_target);

// The fixed error of placeFile when the final name is taken.
const Error& ErrNameTaken();
// Moves `tmp` to `final_path` without ever replacing an existing file: a rename that
// refuses an existing target, else a hard link and unlink, else a copy into a file
// created exclusively. ErrNameTaken() when the name is taken.
Status placeFile(const std::string& tmp, const std::string& final_path);

// "<safe name>-交接包-YYYYMMDD-HHMMSS.thpack" in local time.
std::string ExportName(std::string_view name, util::SysTime t);
// The server name with \ / : * ? " < > | as "_", spaces and dots and then white space
// trimmed from both ends.
std::string fileSafeName(std::string_view name);

}  // namespace th::transfer
