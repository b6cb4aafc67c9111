// Importing an uploaded archive as a new server: the server-archive import (a Pack of
// format "server"), and the path rule every file an import writes from a pack passes.
//
// The imports run as background tasks of the instance manager, which lends them its
// reservations, task threads, Java resolution and registration. A task deletes the
// uploaded archive when it ends, finished or failed; a failed import leaves no folder
// and no listed server. Start functions run on the caller's thread and return the task
// id at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "modpack/pack.h"
#include "util/result.h"

namespace th::inst {
class Manager;
struct CreateReq;
}  // namespace th::inst

namespace th::modpack {

// Whether a folder-relative name from a pack or archive may be written into a server
// folder: every part a valid Windows name, local (no "..", no root, no drive), and not
// one of the manager's own files or folders.
bool overrideAllowed(std::string_view path);

// Checks and reserves (the name and, unless the core is a proxy, the EULA; then the
// folder), then starts the four-step "server-in" task. Errors before the task leave the
// archive to the caller.
Result<std::string> importServerAsync(inst::Manager& mgr, const Pack& pack, inst::CreateReq req);

// The Java major the locally held version manifest gives a game version (0: undecided).
int javaFromCachedManifest(inst::Manager& mgr, const std::string& mc);

// "开" / "关" for a property value, or what it defaults to when unset.
std::string onOff(std::string_view value, bool default_on);

}  // namespace th::modpack
