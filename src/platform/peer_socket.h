// Finding a served connection's socket and asking whether its client has left.
//
// The HTTP library serves each connection on its own thread but does not tell a handler
// when the client goes away. A handler that waits for a long time (an event stream) finds
// its own connection's descriptor by the connection's two addresses and looks at it
// between waits. The descriptor belongs to the HTTP library: callers only poll it, and
// only while their request is being handled (the library closes it afterwards).
// Stateless; any thread.
#pragma once

#include <string>

namespace th::platform {

// The descriptor of this process's TCP socket whose local end is local_ip:local_port and
// whose peer is remote_ip:remote_port, or -1 when there is none.
int FindConnectedSocket(const std::string& local_ip, int local_port, const std::string& remote_ip,
                        int remote_port);

// True when the peer of a connected socket has closed or reset the connection. Never
// waits and never reads.
bool PeerHungUp(int fd);

}  // namespace th::platform
