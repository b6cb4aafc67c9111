// The in-game chat AI's small helpers in the catalog: the instance manager as the chat
// AI's backend, and the server facts of `game.info`. Pure reads of the server folder;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "util/clock.h"

namespace th::inst {
class Instance;
class Manager;
}  // namespace th::inst
namespace th::chatai {
class Backend;
}

namespace th::ops::catalog {

// The chat AI's backend over the instance manager.
std::shared_ptr<chatai::Backend> gameBackend(inst::Manager& mgr);

// Whether the server's white list is on: the first `white-list` line of its
// server.properties reads "true" (letter case ignored); false when there is none.
bool whitelistOn(const inst::Instance& in);

// The number of entries of a folder that are not folders and whose name ends in ".jar"
// (letter case ignored); 0 when the folder cannot be read.
int64_t countJars(const std::filesystem::path& dir);

// "2025-03-07 14:05（星期五）" in the local zone.
std::string gameTime(util::SysTime t);

}  // namespace th::ops::catalog
