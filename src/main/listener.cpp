/*
 * Picks the bind host and opens the web front on it, recording the port that was actually bound.
 */
#include "main/listener.h"

#include "web/front.h"

namespace th::main {

std::string ListenHost(bool listen_lan, const std::string& access_password_hash) {
  // Listening on all interfaces needs both the LAN setting and a password hash. Without a hash the
  // host stays loopback.
  return listen_lan && !access_password_hash.empty() ? kAllInterfacesHost : kLoopbackHost;
}

Listener::~Listener() { Stop(); }

Result<std::unique_ptr<Listener>> Listener::Open(const std::string& host, int64_t port) {
  std::unique_ptr<Listener> l(new Listener());
  // Starts as an error, so a port outside 0–65535 goes straight to the random-port attempt.
  Result<std::unique_ptr<web::Front>> front = Error("");
  if (port >= 0 && port <= 65535) front = web::Front::Listen(host, static_cast<int>(port));
  if (!front) {
    // Port 0 lets the system pick any free port, and only this second failure is returned.
    front = web::Front::Listen(host, 0);
    if (!front) return front.error();
  }
  l->front_ = std::move(*front);
  // Read back from the front, so it is the real port after a fallback or a request for port 0.
  l->port_ = l->front_->port();
  l->lan_active_ = host == kAllInterfacesHost;
  return l;
}

void Listener::Stop(std::chrono::milliseconds limit) {
  if (front_) front_->Stop(limit);
}

}  // namespace th::main
