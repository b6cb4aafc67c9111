// The service's per-server records (service.h). Every field is guarded by the
// service's lock, except the link's stop and done signals, which are closed once.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "companion/client.h"
#include "companion/service.h"

namespace th::companion {

// One control link of a room: its thread waits for the server to run, then runs a client.
struct Service::link {
  std::shared_ptr<Client> c;  // none until the server runs
  std::stop_source stop;      // closed to stop the link
  std::stop_source done;      // closed when the link's thread has ended
  std::string reason;         // handed to the client when it is halted
};

struct Service::room {
  std::string name;
  std::shared_ptr<link> lnk;       // the current link
  std::optional<Welcome> welcome;  // the last greeting of the current session
  std::string session;
  std::map<int64_t, Companion> comps;  // by id, as last reported, at most compCap()
  std::optional<ModConfig> modCfg;     // what the mod says it applied
  std::deque<EventView> events;        // oldest first, at most kMaxEvents
  std::map<int64_t, Origin> origins;   // task id → who asked for it
  // Task-finished events that came before their origin, with their arrival number.
  std::map<int64_t, std::pair<uint64_t, Event>> early;
  uint64_t parked = 0;   // arrivals in `early` so far
  bool restart = false;  // an install or update waits for the next start
  SteadyTime settled{};  // when the start hook last rewrote the file
  std::string down;      // what last took the link down; empty while up

  // The most companions `comps` keeps: the limit of the mod's greeting, at most
  // kMaxCompanions. A mod telling of more is not believed: each one costs every view and
  // every chat line.
  size_t compCap() const {
    const int64_t announced = welcome ? welcome->limits.maxCount : 0;
    return announced > 0 ? std::min<size_t>(static_cast<uint64_t>(announced), kMaxCompanions)
                         : kMaxCompanions;
  }
  // Records a companion: a new one only while the list has room.
  void keep(const Companion& c) {
    if (comps.size() < compCap() || comps.count(c.id) != 0) comps[c.id] = c;
  }
  // The list replaced by a report of every companion.
  void keepAll(const std::vector<Companion>& all) {
    comps.clear();
    for (const Companion& c : all) keep(c);
  }
};

}  // namespace th::companion
