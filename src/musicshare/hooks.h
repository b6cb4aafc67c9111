// The music-sharing service of the application and its ties to the servers' life.
//
// New makes the service, subscribes it to the event bus and registers it for
// ShutdownAll. BeforeStart is the start hook: it clears the server's restart marks,
// re-asserts the bridge configuration (so that its port does not clash with another
// server's) and refreshes SVC's voice address; it never refuses a start. HandleEvent
// follows "instance.start" (a fresh console watch), "instance.stop" and "instance.crash"
// (watch stopped, the server's broadcast ended) and "tunnel.up" (voice address refreshed).
//
// Threads: BeforeStart on the thread starting the server, HandleEvent on the event bus's
// worker for this service; both take the service's lock only briefly.
#pragma once

#include <memory>
#include <string>

#include "musicshare/service.h"

namespace th::events {
struct Event;
}

namespace th::musicshare {

// The service over `deps` (defaults filled, settings loaded), subscribed to the events.
// The event handler holds it weakly.
std::shared_ptr<Service> New(Deps deps);

void BeforeStart(Service& s, const std::string& inst);
void HandleEvent(Service& s, const events::Event& e);

}  // namespace th::musicshare
