/*
 * Polls the socket once, without waiting, to tell whether its peer closed or reset the connection.
 */
#include "platform/peer_socket.h"

#include <poll.h>

namespace th::platform {

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  // No event yet, or a failed poll, both read as still connected.
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace th::platform
