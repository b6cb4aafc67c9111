// Front: the connection layer of the one HTTP server of the process.
//
// It owns the listening socket and every connection, and holds each of them to fixed
// bounds before any credential is looked at:
// - one thread (the reactor) accepts and waits on every connection that has no request
//   being handled, so idle and kept-alive connections cost no thread;
// - a request's head is read there under HeadLimits (431 and close beyond them) and must
//   be complete within the header deadline counted from its first byte;
// - at most `max_connections` connections are open, and at most `max_per_peer` of
//   them from one peer other than this computer (one more is closed at once); the open
//   ones keep working; event streams count like any connection. Once seven eighths of
//   the cap are open, each new connection first closes the one that has waited longest
//   between requests, or whose client has kept it waiting past `stuck_grace` (for its
//   first bytes, in a head, a body or a reply), and takes its slot at once, so that
//   neither idle nor stalled connections can lock new clients out. When the cap is full
//   of busy connections, a new one goes on probation into `credential_room` past the
//   cap and stays only if its first head shows the token, a session or the MCP token, so
//   the user with the token is never locked out;
// - a complete head is handed to a request thread of a small pool (a request that waits
//   too long for one, and an event stream, get a thread of their own), which runs the
//   handler, reads the body only when the handler asks (each pause at most
//   `body_idle`, the whole at the pace floor, which only the body's own bytes move) and
//   writes the reply (each pause at most
//   `write_idle`, the whole at the pace floor; an event stream without either); a
//   kept-alive connection then goes back to the reactor for its next request. When no
//   thread can be started, that connection is dropped and the failure logged.
// Built on Boost.Asio (acceptor, readiness waits, timers) and Boost.Beast's HTTP/1.1
// parser (request line, fields, body framing); docs/http-front.md tells why.
//
// Listen, Serve and Stop are called from one thread; the handler runs on many at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "util/result.h"
#include "web/head.h"
#include "web/http.h"

namespace th::web {

struct FrontOptions {
  HeadLimits head;
  // From the first byte of a request to the blank line that ends its head.
  std::chrono::milliseconds header_deadline{10000};
  // The longest pause while a request body arrives.
  std::chrono::milliseconds body_idle{60000};
  // The longest pause while a reply waits for the client to take more of it (an event
  // stream may wait as long as its client stays).
  std::chrono::milliseconds write_idle{60000};
  // A body, and a reply other than an event stream, must also keep moving as a whole:
  // the time its client keeps it waiting may not pass `pace_grace` plus one second for
  // every `pace_floor` bytes it has moved so far (a floor of bytes per second).
  std::chrono::milliseconds pace_grace{10000};
  uint64_t pace_floor = 1024;
  // The longest wait for the first byte of a request on an open connection (a new one,
  // or a kept-alive one between requests).
  std::chrono::milliseconds request_idle{120000};
  int max_connections = 1024;
  // Room past the cap for requests with the token or a session. The front cannot tell
  // them from a stranger's before their head is read, so when the cap is full and none
  // may give way, a new connection is taken on probation into this room (the one on
  // probation longest is closed when it is full); its first head must show a credential,
  // else it is answered 503 and closed at once.
  int credential_room = 64;
  // The most connections one peer may hold (an IPv6 peer counts by its /64 network);
  // this computer's own connections are not counted.
  int max_per_peer = 64;
  // Near the cap, a connection whose client has kept it waiting this long in one wait
  // (for its first bytes, for the rest of a head, for body bytes, or for room to write a
  // reply) gives way to a new one like an idle connection; the body and reply of a
  // request with a credential (Request::credential) never do.
  std::chrono::milliseconds stuck_grace{2000};
  // Whether a peer address is this computer's own. Default: a loopback address. Tests
  // name other 127.0.0.x addresses so that they stand for peers of the LAN.
  std::function<bool(const std::string& address)> local_peer;
  int backlog = 512;
  // Request threads that take work in turn; 0: as many as the cores, at least 4. A
  // request that has waited `extra_thread_after` for one of them gets a thread of its
  // own, and an event stream leaves the pool, so that slow requests never hold up others.
  int request_threads = 0;
  std::chrono::milliseconds extra_thread_after{20};
  // How long a request thread without work waits before it ends.
  std::chrono::milliseconds worker_idle{10000};
  // Starts a thread that runs `fn`; false when none could be started. Default: a
  // detached thread through util::StartDetached. Tests count the starts here.
  std::function<bool(std::function<void()>)> start_thread;
};

struct FrontState;

class Front {
 public:
  using Handler = std::function<void(Request&, Response&)>;
  // Whether a request's head carries the token, a valid session or the MCP token. Runs
  // on the reactor, only for connections admitted past the cap.
  using CredentialCheck = std::function<bool(const Request&)>;
  // Fills the reply to a request past the cap that showed no credential and must come
  // back later, in the shape its client reads (its status stays 503 and its body is
  // `body` alone; the front adds the framing and closes); false: the front's plain-text
  // 503. Runs on the reactor.
  using BusyReply = std::function<bool(const Request&, Response&)>;

  // Opens a listening socket on host:port (port 0: the system picks one). The error
  // reads "listen tcp HOST:PORT: reason".
  static Result<std::unique_ptr<Front>> Listen(const std::string& host, int port,
                                               FrontOptions options = {});
  ~Front();  // Stop with a limit of 5 s
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  int port() const { return port_; }

  // Starts serving on a thread of its own; ThreadStartError() when the system gives none.
  // `on_stop`, when given, is called first thing in Stop (it tells the event streams to end).
  // `shows_credential` judges the connections admitted past the cap (none given: no request may
  // stay there); `busy` answers the ones it turns away (none given: a plain-text 503).
  Status Serve(Handler handler, std::function<void()> on_stop = nullptr,
               CredentialCheck shows_credential = nullptr, BusyReply busy = nullptr);

  // Ends serving: calls on_stop, closes every connection (a blocked read or write of a
  // request thread ends at once), waits at most `limit` for the request threads, then
  // closes the listening socket. Later calls do nothing.
  void Stop(std::chrono::milliseconds limit);

  // Connections open now (accepted and not yet closed).
  int OpenConnections() const;

 private:
  explicit Front(std::shared_ptr<FrontState> state, int port);
  std::shared_ptr<FrontState> st_;
  std::thread reactor_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace th::web
