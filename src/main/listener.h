// The local listener: one TCP listener opened before the services are built and served
// by the HTTP server for the life of the process.
//
// Open binds the asked port on the host; when that fails for any reason it binds port
// 0 on the same host so that the system picks a free port; only a second failure is an
// error. The Listener owns the HTTP server object; Serve() runs it on a thread of its
// own. Until the HTTP API is wired in, the caller installs a placeholder handler.
// Open/Serve/Stop are called from the start-up thread; port() and lan_active() from any.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"

namespace httplib {
class Server;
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
  // The HTTP server bound to the listener; install handlers before Serve().
  httplib::Server& server() { return *server_; }

  // Starts serving on a thread of its own.
  void Serve();
  // Stops serving and joins the thread (the process normally just ends instead).
  void Stop();

 private:
  Listener();
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> served_{false};  // the serve loop has returned
  bool stopped_ = false;
  int port_ = 0;
  bool lan_active_ = false;
};

}  // namespace th::main
