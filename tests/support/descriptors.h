// What descriptors a process holds, for tests that show that nothing of the program
// leaks into what it starts: a process's descriptors as text, and this process's own
// internet sockets with their ports and close-on-exec flag.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace th::testsupport {

// The descriptors `pid` holds, sorted, each as "<number> -> <what it points to>".
inline std::vector<std::string> DescriptorsOf(const std::string& pid) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
    out.push_back(e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string());
  }
  std::ranges::sort(out);
  return out;
}

// What a process that got only standard streams, all of them /dev/null, holds.
inline const std::vector<std::string> kOnlyNullStreams = {"0 -> /dev/null", "1 -> /dev/null",
                                                          "2 -> /dev/null"};

struct OwnSocket {
  int fd;
  int local_port;
  int peer_port;  // 0 when not connected
  bool close_on_exec;
};

// This process's IPv4 and IPv6 sockets.
inline std::vector<OwnSocket> OwnInternetSockets() {
  namespace fs = std::filesystem;
  auto port_of = [](int fd, bool peer) {
    sockaddr_in6 addr{};  // the port stands where sockaddr_in has it
    socklen_t len = sizeof addr;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (rc != 0 || (addr.sin6_family != AF_INET && addr.sin6_family != AF_INET6)) return -1;
    return static_cast<int>(ntohs(addr.sin6_port));
  };
  std::vector<OwnSocket> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    if (!fs::read_symlink(e.path(), ec).string().starts_with("socket:")) continue;
    const int fd = std::stoi(e.path().filename().string());
    const int local = port_of(fd, false);
    if (local < 0) continue;
    out.push_back(
        {fd, local, std::max(0, port_of(fd, true)), (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0});
  }
  return out;
}

}  // namespace th::testsupport
