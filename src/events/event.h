// The record on the event bus and the catalogue of event types.
//
// An Event is what a server instance or a tunnel announces: a dotted type, the local
// time of publication and a data object of named values. One Event (and its data
// object) is shared read-only by every subscriber, so it is safe to read from any
// thread; nobody changes it after Publish.
#pragma once

#include <memory>
#include <string>

#include "util/clock.h"
#include "util/json.h"

namespace th::events {

// The events that exist, with the data keys each one carries.
inline constexpr char kInstanceStart[] = "instance.start";  // instance
inline constexpr char kInstanceStop[] = "instance.stop";    // instance
inline constexpr char kInstanceCrash[] = "instance.crash";  // instance
inline constexpr char kPlayerJoin[] = "player.join";        // instance, player
inline constexpr char kPlayerLeave[] = "player.leave";      // instance, player
inline constexpr char kBackupDone[] = "backup.done";        // instance, file
inline constexpr char kTunnelUp[] = "tunnel.up";            // tunnel, id, addr
inline constexpr char kTunnelDown[] = "tunnel.down";        // tunnel

struct Event {
  std::string type;
  util::SysTime time;
  // Never null after Publish; always a JSON object (its keys sort themselves).
  std::shared_ptr<const Json> data;

  // The data object, or an empty object for a hand-made Event without data.
  const Json& Data() const;
};

// {"type", "time", "data"} in that order: the body of every webhook post. The time is
// RFC 3339 in the local zone with fractional seconds (trailing zeros dropped).
OrderedJson ToJson(const Event& event);

}  // namespace th::events
