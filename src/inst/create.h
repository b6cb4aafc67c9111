// Making a new server folder: the request every creating flow starts from, the rules
// that turn a server name into a folder, and what the Manager's creation flow is given
// (CreateOptions). The Manager methods that reserve, create and register live in
// manager.h under "Creation"; the pieces below are pure and may be called from any
// thread.
//
// A creating flow checks its request (checkInstanceReq), reserves the trimmed name and
// the folder key of a free folder under the manager's lock (Manager::reserveInstanceDir)
// and releases both when its task ends, whatever the outcome, so no two flows ever
// work on one name or one folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace th::dl {
class Client;
}
namespace th::mcsrc {
class Sources;
}

namespace th::inst {

// The request to create a server. JSON keys of the creation operation's arguments in
// the comments; the reservation rewrites Name (trimmed), Port and XmxMB in place.
struct CreateReq {
  std::string Name;          // "name"
  std::string Core;          // "core": a core id
  std::string MC;            // "mc": game version
  std::string Build;         // "build": may be empty; Fabric also takes "latest"
  int64_t XmxMB = 0;         // "xmxMb": below 512 the reservation sets 2048
  int64_t Port = 0;          // "port": outside 1-65535 the reservation sets 25565
  bool EULA = false;         // "eula"
  bool OnlineMode = false;   // "onlineMode"
  bool AllowFlight = false;  // "allowFlight"
  std::string MOTD;          // "motd": empty gives the default text
  std::string Difficulty;    // "difficulty": empty leaves the key alone
  std::string Gamemode;      // "gamemode": empty leaves the key alone
  std::string LocalSource;   // "localSource": read by the modpack import only
  std::string Root;          // "root": parent folder; empty means the servers root
};

// Checks a request in this order, writing the trimmed name back: the server-name rules
// (validateName's messages); with `full` a registered core ("未知核心类型: %s"), a game
// version ("请选择版本") that is a safe id, and a build that is empty or a safe id (they
// reach file names); then the EULA for every core that is not a proxy
// ("需要同意 Minecraft EULA 才能开服").
Status checkInstanceReq(CreateReq& req, bool full);

// The folder name a server name maps to: blanks and dots become "-", ASCII letters,
// digits, "-" and "_" stay, everything else is dropped, "-" and "_" are trimmed from
// both ends; nothing left gives "server-YYYYMMDD-HHMMSS" of `now` in local time.
std::string slugify(std::string_view name, util::SysTime now);
std::string slugify(std::string_view name);

// "dir:" followed by the lower-cased canonical path of a folder (realPath), the same
// text for a folder before and after it is made.
std::string dirKey(std::string_view dir);

// Whether an argument is exactly one of the two log4j mitigation flags (launch.h).
bool IsLog4jFlag(std::string_view arg);

// A Java executable of exactly `major` (an installed one, else a portable download).
using JavaResolver = std::function<Result<std::string>(
    std::stop_token stop, int major, const std::function<void(std::string_view)>& log,
    const std::function<void(int64_t done, int64_t total)>& progress)>;

// What the Manager's creation flow uses. The defaults are the production ones.
struct CreateOptions {
  // Server-core sources (versions, builds, artifacts, version order); their Endpoints
  // also give the mirror for the installers and the log4j file's host and digest.
  // Null: one process-wide Sources on the real hosts. Not owned; outlives the manager.
  mcsrc::Sources* sources = nullptr;
  // Null: java::SharedScanner().Resolve.
  JavaResolver resolve_java;
  // Downloads into the cache: the client (null: the shared one), the idle limit of one
  // attempt and the pause unit between rounds.
  std::shared_ptr<dl::Client> client;
  std::chrono::milliseconds fetch_idle{std::chrono::seconds(90)};
  std::chrono::milliseconds fetch_pause{std::chrono::seconds(2)};
  // The whole creation, one installer attempt, the pause before a new attempt.
  std::chrono::milliseconds create_limit{std::chrono::minutes(90)};
  std::chrono::milliseconds installer_limit{std::chrono::minutes(40)};
  std::chrono::milliseconds installer_pause{std::chrono::seconds(3)};
  // The whole adoption of an existing folder (its network calls and Java download).
  std::chrono::milliseconds adopt_limit{std::chrono::minutes(30)};
};

}  // namespace th::inst
