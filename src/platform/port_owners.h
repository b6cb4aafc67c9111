// Who holds a local port: the process numbers behind TCP listeners and bound UDP
// sockets, their program names, and a plain bind test for when no owner can be seen.
//
// On Linux the owners come from the kernel's socket tables under /proc/net (tcp, tcp6,
// udp, udp6; TCP listeners of the real system from the kernel's socket diagnostics,
// socket_diag.h) and the socket links in /proc/<pid>/fd. Processes of other users cannot be
// looked into without privileges; their sockets then have no owner here, and callers
// fall back to the bind test. The /proc root is a parameter so that tests can hand in a
// tree of their own.
//
// Every function is stateless and safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::platform {

inline constexpr char kProcRoot[] = "/proc";

// The process numbers holding `port`: TCP sockets in the listening state, or (with
// `udp`) UDP sockets bound to it, IPv4 first and then IPv6. Each process once, in the
// order its first socket appears in the tables. Tables or folders that cannot be read
// contribute nothing, so an empty answer may also mean "could not tell".
std::vector<int> portOwners(int port, bool udp,
                            const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// Whether process `pid` is among portOwners(port, udp, proc): the same answer, looking
// only into that process's descriptors.
bool portHeldBy(int port, bool udp, int pid,
                const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// The program file name of a process (the last element of its executable's path), or
// "" when it cannot be learned.
std::string processName(int pid,
                        const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// The last element of a path; both "/" and "\" count as separators.
std::string baseExe(std::string_view path);

// The process number of this program.
int SelfPid();

// Whether every TCP listener on `port` belongs to the process `pid` or to a process in
// the group it leads (children started in its group, such as a game server's helpers).
// False when no listener owner can be seen: an owner that cannot be told apart from a
// stranger is a stranger.
bool portHeldBy(int port, int pid,
                const std::filesystem::path& proc = std::filesystem::path(kProcRoot));

// The check a link to a mod makes before it sends the mod's token to `port`: ok when
// portHeldBy(port, pid), else the refusal that names the port. `pid` is the game
// server's process (0 while it is stopped, which no listener matches).
Status tokenPortCheck(int port, int pid);

// A TCP listener on 127.0.0.1 at `port` with SO_REUSEADDR, as a Java or Go server opens
// it: the descriptor (the caller closes it), or -1 when the port cannot be taken.
int OpenLoopbackListener(int port, int backlog);

// Opens a TCP listener on 127.0.0.1 at `port` (0: a port the system picks) with
// SO_REUSEADDR, as a Java or Go server sets it, closes it again and returns the port it
// had; 0 when it could not be opened.
int ListenLoopbackPort(int port);

// Whether a server could take the port now: for TCP a listening socket on all
// interfaces (both IP versions where the machine has IPv6), for UDP a datagram socket
// bound there; no exclusive-use option. The socket is closed again at once.
bool canBindPort(int port, bool udp);

}  // namespace th::platform
