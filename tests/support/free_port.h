// FreePort: a TCP port on 127.0.0.1 that is free and that no other test takes, for a test
// that needs a port number before anything listens on it (the program or a child under
// test binds it later).
//
// Each port handed out is reserved for the rest of the process's life: a lock on a file
// named after it, in a folder that every test process of the user shares (the voice-bridge
// mod's Java harness, tests/bridge/java, and the page tests, through reserve_ports.py, take
// the same locks). A port another test process holds is never handed out, even while
// nothing listens on it yet.
//
// The port comes from below the system's range of ephemeral ports: a port the system
// picked for a socket is soon handed out again as the local end of some other test's
// connection, and then the program under test finds it taken. Ports that the program
// picks by itself when nothing else is set (the game server's, the voice bridge's and the
// companion's ranges, the web port) are left out: a test that lets it pick them would
// meet a test that was given them.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace th::testsupport {

// Binds a socket to `port` (0: the system picks) and gives the bound port, or 0.
inline int BindAndRelease(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int got = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) got = ntohs(addr.sin_port);
  }
  close(fd);
  return got;
}

// The folder of the reservation files: one per user, so that no other user's files are
// in the way.
inline std::string PortReservations() {
  return "/tmp/tarnhold-test-ports-" + std::to_string(getuid());
}

// Reserves `port` against every other process for the rest of this one's life; false
// when another holds it. An open-file-description lock, which the record locks of Java's
// FileChannel.tryLock and Python's lockf conflict with; its descriptor is kept open on
// purpose and not inherited by children.
inline bool ReservePort(int port) {
  const std::string dir = PortReservations();
  mkdir(dir.c_str(), 0700);
  int fd = open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    close(fd);
    return false;
  }
  return true;
}

// Whether the program picks `port` by itself when nothing else is set.
inline bool ProgramDefaultPort(int port) {
  return (port >= 24400 && port < 25700) || port == 27333;
}

// A port from [first, last) that FreePort may hand out, reserved for this process and
// free when it was tried; 0 when there is none. Tries at most 1000 at random.
inline int FreePortIn(int first, int last) {
  if (last <= first) return 0;
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> port(first, last - 1);
  for (int i = 0; i < 1000; ++i) {
    const int p = port(pick);
    if (!ProgramDefaultPort(p) && ReservePort(p) && BindAndRelease(p) == p) return p;
  }
  return 0;
}

inline int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // 10,000 ports below the ephemeral range, never below 1024.
  if (int port = FreePortIn(std::max(1024, low - 10000), low)) return port;
  return BindAndRelease(0);  // only when the range is used up: a port that may be taken
}

}  // namespace th::testsupport
