// The music-sharing part of the catalog: the service of the application, the recorder
// of its automatic stops and the mapping of its errors.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "musicshare/service.h"
#include "util/error.h"

namespace th::inst {
class Manager;
}
namespace th::tunnel {
class Manager;
}
namespace th::ops {
class Registry;
}

namespace th::ops::catalog {

using MusicAutoStop =
    std::function<void(const std::string& inst, const std::string& reason, bool failed)>;

// The music-sharing service of the application: over `mgr` and `tun` (both must outlive
// it), its folder "data/music" under the data root, `onAutoStop` told of every automatic
// end, every other dependency at its default unless `adjust` (may be empty) changes it.
// REQUIRES: the data root is initialised.
std::shared_ptr<musicshare::Service> NewMusic(
    inst::Manager& mgr, tunnel::Manager& tun, MusicAutoStop onAutoStop,
    const std::function<void(musicshare::Deps&)>& adjust = nullptr);

// Writes each automatic end of a broadcast into the operation log: "music.stop" from
// "schedule" by "自动停止", {"inst", "reason"}, the reason as the error when it failed.
MusicAutoStop musicAutoStop(ops::Registry* reg);

// The registry's error for a service error: the same code and cause. Others unchanged.
th::Error musicErr(const th::Error& err);

}  // namespace th::ops::catalog
