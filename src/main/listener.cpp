#include "main/listener.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "util/files.h"

namespace th::main {

namespace {

// Plain address reuse (restart right after a stop), but no port sharing: a second
// process must not be able to bind the same port.
void ListenSocketOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  // Accepted connections inherit this: small JSON replies on a kept-alive connection
  // must not wait for the client's delayed acknowledgement.
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
}

// Binds `host:port`; the error names the address and the system's reason.
Status Bind(httplib::Server& server, const std::string& host, int64_t port, int& bound) {
  std::string addr = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp {}: invalid port {}", host, port));
  }
  errno = 0;
  if (port == 0) {
    int got = server.bind_to_any_port(host);
    if (got > 0) {
      bound = got;
      return Ok();
    }
  } else if (server.bind_to_port(host, static_cast<int>(port))) {
    bound = static_cast<int>(port);
    return Ok();
  }
  int err = errno;
  return Error(fmt::format("listen tcp {}: {}", addr,
                           err != 0 ? util::ErrnoText(err) : std::string("bind failed")));
}

}  // namespace

std::string ListenHost(bool listen_lan, const std::string& access_password_hash) {
  return listen_lan && !access_password_hash.empty() ? kAllInterfacesHost : kLoopbackHost;
}

Listener::Listener() : server_(std::make_unique<httplib::Server>()) {
  server_->set_socket_options(ListenSocketOptions);
}

Listener::~Listener() { Stop(); }

Result<std::unique_ptr<Listener>> Listener::Open(const std::string& host, int64_t port) {
  std::unique_ptr<Listener> l(new Listener());
  int bound = 0;
  if (!Bind(*l->server_, host, port, bound)) {
    Status second = Bind(*l->server_, host, 0, bound);
    if (!second) return second.error();
  }
  l->port_ = bound;
  l->lan_active_ = host == kAllInterfacesHost;
  return l;
}

void Listener::Serve() {
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    served_ = true;
  });
}

void Listener::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // The server closes its socket only from a running serve loop, so a listener that
  // was never served is served briefly to release the port.
  if (!thread_.joinable()) Serve();
  while (!server_->is_running() && !served_)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  thread_.join();
}

}  // namespace th::main
