#include "web/front.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/usable_cpus.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread_start.h"
#include "web/front_internal.h"
#include "web/front_socket.h"
#include "web/guard.h"

namespace th::web {

// ---- State ----

FrontState::FrontState(FrontOptions o) : options(std::move(o)) {
  int pool = options.request_threads;
  if (pool <= 0) pool = std::max(4, platform::UsableCpus());
  workers = std::make_shared<Workers>(pool, options.extra_thread_after, options.worker_idle,
                                      options.start_thread);
}

FrontState::Admission FrontState::Admit(const std::string& peer, bool local) {
  std::lock_guard lock(mu);
  if (stopping()) return Admission::kRefused;
  if (!local) {
    auto mine = per_peer.find(peer);
    if (mine != per_peer.end() && mine->second >= options.max_per_peer) return Admission::kRefused;
  }
  MakeRoom();
  const int max = options.max_connections;
  const int room = std::max(0, options.credential_room);
  if (open >= max + room + std::max(1, max / 8)) return Admission::kRefused;
  Admission admitted = Admission::kAdmitted;
  if (open - evicted >= max) {
    if (open - evicted >= max + room && !DisplaceProbation()) return Admission::kRefused;
    admitted = Admission::kProbation;
  }
  if (!local) ++per_peer[peer];
  ++open;
  return admitted;
}

void FrontState::Register(Conn* c, int fd, bool probation) {
  std::lock_guard lock(mu);
  conns.emplace(c, Slot{.fd = fd, .probation = probation, .since = Clock::now()});
}

bool FrontState::Judge(Conn* c, bool shows_credential) {
  std::lock_guard lock(mu);
  auto it = conns.find(c);
  if (it == conns.end() || it->second.evicted) return false;
  it->second.probation = false;
  if (shows_credential) return true;
  it->second.evicted = true;
  ++evicted;
  return false;
}

void FrontState::Unregister(Conn* c, const std::string& peer) {
  std::lock_guard lock(mu);
  if (auto it = conns.find(c); it != conns.end()) {
    if (it->second.evicted) --evicted;
    conns.erase(it);
  }
  waiting.erase(c);
  if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second <= 0) {
    per_peer.erase(it);
  }
  if (--open == 0) all_closed.notify_all();
}

void FrontState::SetWaiting(Conn* c, std::optional<Clock::time_point> evictable_from) {
  std::lock_guard lock(mu);
  auto slot = conns.find(c);
  // A connection on probation gives way only to a newer one on probation.
  if (!evictable_from || slot == conns.end() || slot->second.evicted || slot->second.probation) {
    waiting.erase(c);
  } else {
    waiting.insert_or_assign(c, *evictable_from);
  }
}

void FrontState::MakeRoom() {
  if (open - evicted < options.max_connections - options.max_connections / 8) return;
  const Clock::time_point now = Clock::now();
  auto oldest = waiting.end();
  for (auto it = waiting.begin(); it != waiting.end(); ++it) {
    if (it->second <= now && (oldest == waiting.end() || it->second < oldest->second)) oldest = it;
  }
  if (oldest != waiting.end()) Evict(oldest->first);
}

bool FrontState::DisplaceProbation() {
  auto oldest = conns.end();
  for (auto it = conns.begin(); it != conns.end(); ++it) {
    const Slot& slot = it->second;
    if (slot.probation && !slot.evicted &&
        (oldest == conns.end() || slot.since < oldest->second.since)) {
      oldest = it;
    }
  }
  if (oldest == conns.end()) return false;
  Evict(oldest->first);
  return true;
}

void FrontState::Evict(Conn* c) {
  // Its wait (in the reactor, or a request thread's read or write) ends with the end of
  // its input and lets it go; the connection is still registered, so its socket is still
  // open here. Its slot is free for the new connection from now on.
  Slot& slot = conns.at(c);
  ::shutdown(slot.fd, SHUT_RDWR);
  slot.evicted = true;
  slot.probation = false;
  ++evicted;
  waiting.erase(c);
}

namespace {

// Accepts for as long as the acceptor is open. A connection that is refused a slot is
// closed at once; a failed accept (out of descriptors) pauses briefly instead of spinning.
void Accept(const std::shared_ptr<FrontState>& st) {
  st->acceptor.async_wait(tcp::acceptor::wait_read, [st](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted || !st->acceptor.is_open()) return;
    tcp::socket sock(st->io);
    if (!ec) AcceptNoInherit(st->acceptor, sock, ec);
    if (ec == asio::error::would_block) return Accept(st);
    if (ec) {
      st->retry.expires_after(std::chrono::milliseconds(50));
      st->retry.async_wait([st](boost::system::error_code e) {
        if (!e) Accept(st);
      });
      return;
    }
    boost::system::error_code peer_ec;
    tcp::endpoint peer = sock.remote_endpoint(peer_ec);
    std::string address = peer.address().to_string();
    const bool local =
        st->options.local_peer ? st->options.local_peer(address) : isLoopbackAddr(address);
    const FrontState::Admission admitted =
        peer_ec ? FrontState::Admission::kRefused : st->Admit(PeerKey(address), local);
    if (admitted != FrontState::Admission::kRefused) {
      std::make_shared<Conn>(st, std::move(sock), PeerKey(address), address, peer.port(),
                             admitted == FrontState::Admission::kProbation)
          ->WaitHead();
    } else {
      boost::system::error_code ignored;
      sock.close(ignored);
    }
    Accept(st);
  });
}

// Each connection is a descriptor: let the process have as many as the system allows.
void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

// ---- Front ----

Front::Front(std::shared_ptr<FrontState> state, int port) : st_(std::move(state)), port_(port) {}

Front::~Front() { Stop(std::chrono::seconds(5)); }

Result<std::unique_ptr<Front>> Front::Listen(const std::string& host, int port,
                                             FrontOptions options) {
  RaiseDescriptorLimit();
  std::string addr = fmt::format("{}:{}", host, port);
  auto fail = [&](const boost::system::error_code& ec) {
    return Error(fmt::format("listen tcp {}: {}", addr, util::ErrnoText(ec.value())));
  };
  if (port < 0 || port > 65535) {
    return Error(fmt::format("listen tcp {}: invalid port {}", host, port));
  }
  auto st = std::make_shared<FrontState>(std::move(options));
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return Error(fmt::format("listen tcp {}: 地址无效", addr));
  tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  OpenNoInherit(st->acceptor, ep.protocol(), ec);
  if (ec) return fail(ec);
  // Plain address reuse (a restart right after a stop), but no port sharing: a second
  // process must not be able to bind the same port.
  st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  st->acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  st->acceptor.listen(std::max(st->options.backlog, 128), ec);
  if (ec) return fail(ec);
  int bound = st->acceptor.local_endpoint(ec).port();
  if (ec) return fail(ec);
  return std::unique_ptr<Front>(new Front(std::move(st), bound));
}

Status Front::Serve(Handler handler, std::function<void()> on_stop,
                    CredentialCheck shows_credential, BusyReply busy) {
  st_->handler = std::move(handler);
  st_->on_stop = std::move(on_stop);
  st_->shows_credential = std::move(shows_credential);
  st_->busy_reply = std::move(busy);
  st_->keep_running.emplace(st_->io.get_executor());
  Accept(st_);
  Result<std::thread> reactor = util::StartThread([st = st_] { st->io.run(); });
  if (!reactor) {
    st_->keep_running.reset();
    return reactor.error();
  }
  reactor_ = std::move(*reactor);
  return {};
}

void Front::Stop(std::chrono::milliseconds limit) {
  if (stopped_) return;
  stopped_ = true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(st_->mu);
    st_->stopping_flag = true;
  }
  // Streams first, so that they end by themselves where they can.
  if (st_->on_stop) st_->on_stop();
  {
    // Every connection is closed for reading and writing: a blocked read or write on a
    // request thread returns, an idle connection's wait in the reactor ends.
    std::unique_lock lock(st_->mu);
    for (const auto& [conn, slot] : st_->conns) ::shutdown(slot.fd, SHUT_RDWR);
    st_->all_closed.wait_until(lock, deadline, [this] { return st_->open == 0; });
  }
  st_->workers->Stop();
  // Then the listener. Whatever still waits in the reactor belongs to a connection that
  // is closed.
  st_->io.stop();
  if (reactor_.joinable()) reactor_.join();
  boost::system::error_code ignored;
  st_->acceptor.close(ignored);
  st_->retry.cancel();
  st_->keep_running.reset();
  // Runs the handlers that the closing aborted, so that they let their connections go.
  st_->io.restart();
  st_->io.poll();
}

int Front::OpenConnections() const {
  std::lock_guard lock(st_->mu);
  return st_->open;
}

}  // namespace th::web
