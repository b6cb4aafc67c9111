// FreePort: a TCP port on 127.0.0.1 that was free a moment ago. Another process may take
// it in between, so use it only where a test needs a port number before anything listens
// on it.
//
// The port comes from below the system's range of ephemeral ports: a port the system
// picked for a socket is soon handed out again as the local end of some other test's
// connection, and then the program under test finds it taken.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace th::testsupport {

// Binds a socket to `port` (0: the system picks) and gives the bound port, or 0.
inline int BindAndRelease(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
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

inline int FreePort() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  // 10,000 ports below the ephemeral range, never below 1024.
  const int first = std::max(1024, low - 10000);
  if (low - first >= 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(first, low - 1);
    for (int i = 0; i < 100; ++i) {
      if (int got = BindAndRelease(port(pick))) return got;
    }
  }
  return BindAndRelease(0);
}

}  // namespace th::testsupport
