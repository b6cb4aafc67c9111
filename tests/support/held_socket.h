// HeldSocket: a socket of the test on 127.0.0.1 at a port the system picks (or one
// given), listening (TCP) or bound (UDP) for as long as the object lives, so that a test
// can show a port that this process holds. A TCP socket that is bound and not listening
// refuses every connection: a port that is sure to refuse.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace th::testsupport {

class HeldSocket {
 public:
  // On `port`, or on one the system picks (0).
  explicit HeldSocket(bool udp, int port = 0, bool listening = true) {
    fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          (udp || !listening || ::listen(fd_, 4) == 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HeldSocket() { ::close(fd_); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int port_ = 0;
};

}  // namespace th::testsupport
