// Asking whether a connected socket's client has left.
//
// The HTTP server gives each request its connection's socket; a handler that waits for a
// long time (an event stream, an operation) looks at it between waits. Callers only poll
// it, and only while their request is being handled. Stateless; any thread.
#pragma once

namespace th::platform {

// True when the peer of a connected socket has closed or reset the connection. Never
// waits and never reads.
bool PeerHungUp(int fd);

}  // namespace th::platform
