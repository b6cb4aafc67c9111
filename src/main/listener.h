// The local listener: one TCP listener opened before the services are built and served
// by the HTTP server for the life of the process.
//
// Open binds the asked port on the host; when that fails for any reason it binds port
// 0 on the same host so that the system picks a free port; only a second failure is an
// error. The Listener owns the HTTP server's connection layer (web::Front); the HTTP API
// starts serving on it (web::Server::Install). Stop ends the event streams, closes every
// connection and then the listening socket, waiting a bounded time for request threads.
// Open/Stop are called from the start-up thread; port() and lan_active() from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "util/result.h"

namespace th::web {
class Front;
}

namespace th::main {

inline constexpr const char* kLoopbackHost = "127.0.0.1";
inline constexpr const char* kAllInterfacesHost = "0.0.0.0";

// "0.0.0.0" only when LAN access is on and a password hash is set, else "127.0.0.1".
std::string ListenHost(bool listen_lan, const std::string& access_password_hash);

class Listener {
 public:
  // Binds host:port, else host:0. The error of the second attempt names the address
  // and the system's reason.
  static Result<std::unique_ptr<Listener>> Open(const std::string& host, int64_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // True when the listener serves all interfaces.
  bool lan_active() const { return lan_active_; }
  // The connection layer bound to the listener; serving starts when a handler is given.
  web::Front& front() { return *front_; }

  // Stops serving: open streams are told to end, connections closed, then the listening
  // socket; request threads get at most `limit` to finish. Later calls do nothing.
  void Stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  Listener() = default;
  std::unique_ptr<web::Front> front_;
  int port_ = 0;
  bool lan_active_ = false;
};

}  // namespace th::main
