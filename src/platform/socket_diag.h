// The TCP listeners on one port, asked of the kernel's socket diagnostics (a netlink
// socket) instead of read from /proc/net/tcp.
//
// Reading /proc/net/tcp makes the kernel walk its whole table of connections, which is
// sized by the machine's memory (a quarter of a million buckets on a large one), even
// when one listener is all the reader wants: several milliseconds, and the stdio bridge
// checks the port's owner before every answer. Asked for listeners only, the kernel
// looks at its table of listeners alone.
//
// Stateless and safe from any thread. Looks at the network of the calling process, as
// /proc/net does.
#pragma once

#include <optional>
#include <vector>

namespace th::platform {

// The socket inodes of the TCP listeners on `port`, IPv4 first and then IPv6; none
// when the kernel cannot be asked (no netlink, diagnostics not built in, refused), in
// which case the caller reads the tables under /proc.
std::optional<std::vector<unsigned long>> TcpListenerInodes(int port);

}  // namespace th::platform
