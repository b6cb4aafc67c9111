// Importing a handover pack as a new server, as a background task ("transfer-in").
//
// ImportAsync reads and checks the pack's manifest, settles the EULA and reserves the
// server's name and folder on the caller's thread, then starts the six-step task: Java,
// the core (downloaded and installed like a new server, unless the pack carries it),
// the guarded unpacking, and the fitting to this computer (port, RCON off, EULA,
// log4j) before the server is listed as the task's last act. The pack file belongs to
// the task from then on: it is deleted when the task ends, whatever the outcome, and a
// failed import leaves no folder and no listed server behind.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "util/clock.h"
#include "util/result.h"

namespace th::inst {
class Manager;
}
namespace th::tasks {
class Task;
}

namespace th::transfer {

struct Manifest;

struct ImportReq {
  std::string Name;       // the new server's name (trimmed by the checks)
  int64_t XmxMB = 0;      // 0: the pack's value
  int64_t Port = 0;       // outside 1-65535: the pack's server.properties stays
  bool EULA = false;      // the user agreed in the import dialog
  int64_t JavaMajor = 0;  // 0: the import chooses
  std::string Root;       // parent folder; empty: the servers root
};

// Checks the pack and the request and reserves; then starts the task and returns its
// id. Errors before the task leave the pack file in place.
Result<std::string> ImportAsync(inst::Manager& mgr, const std::string& pack, ImportReq req);

// The task's six steps on the reserved folder `dir`. Neither finishes nor fails the
// task, nor removes anything.
Status runImport(std::stop_token stop, tasks::Task& task, inst::Manager& mgr, const Manifest& m,
                 const std::string& pack, const std::string& dir, const ImportReq& req);

// Whether the pack's first "instance/eula.txt" (at most 64 KiB) accepts the EULA.
bool packEULAAccepted(const std::string& pack);

// Whether an import task is reading the pack at `path` (an upload sweep leaves it).
bool PackInUse(const std::string& path);

// Removes the files of an upload staging folder whose modification time is more than
// 24 hours before `now`, except packs an import task is reading. Entries that cannot be
// examined or removed are skipped; an unreadable folder ends the sweep. Returns how many
// files were removed.
int sweepUploads(const std::string& folder, util::SysTime now);

}  // namespace th::transfer
