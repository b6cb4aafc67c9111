// One connection of the Front: its head on the reactor, its request on a worker.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <limits>

#include "ops/error.h"
#include "util/log.h"
#include "util/text.h"
#include "web/front_internal.h"
#include "web/target.h"

namespace th::web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

std::string StatusLine(int status) {
  return fmt::format("HTTP/1.1 {} {}\r\n", status,
                     View(http::obsolete_reason(static_cast<http::status>(status))));
}

std::string ReplyHead(const Response& res) {
  std::string head = StatusLine(res.status);
  for (const auto& [name, value] : res.headers) {
    if (util::EqualFoldASCII(name, "Content-Length") || util::EqualFoldASCII(name, "Connection") ||
        util::EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  return head;
}

Conn::Conn(std::shared_ptr<FrontState> st, tcp::socket sock, std::string peer,
           std::string remote_addr, unsigned short remote_port, bool probation)
    : st_(std::move(st)),
      peer_(std::move(peer)),
      remote_addr_(std::move(remote_addr)),
      remote_port_(remote_port),
      sock_(std::move(sock)),
      timer_(st_->io),
      fd_(sock_.native_handle()),
      scan_(st_->options.head),
      probation_(probation) {
  ErrorCode ignored;
  sock_.set_option(tcp::no_delay(true), ignored);
  sock_.non_blocking(true, ignored);
  st_->Register(this, fd_, probation_);
}

Conn::~Conn() { st_->Unregister(this, peer_); }

// ---- The head, on the reactor ----

void Conn::WaitHead() {
  scan_.Reset();
  deadline_set_ = false;
  parsed_.reset();
  if (buf_.empty()) {
    std::string().swap(buf_);  // an idle connection keeps no buffer
  } else {
    // Bytes of the next request already arrived with the last one.
    HeadScanner::State s = scan_.Feed(buf_);
    if (s == HeadScanner::State::kDone) return HeadDone();
    if (s == HeadScanner::State::kTooLarge) return Refuse(431);
  }
  const Clock::time_point now = Clock::now();
  if (scan_.Started()) {
    deadline_set_ = true;
    st_->SetWaiting(this, now + st_->options.stuck_grace);
    ArmTimer(now + st_->options.header_deadline);
  } else {
    // A kept-alive connection between requests gives way at once. A new one is taken as a
    // head that has begun: its first bytes may still be on their way (a client sends
    // them right after it connects), and a burst of newcomers must not push out the one
    // whose head is about to arrive.
    st_->SetWaiting(this, heads_ == 0 ? now + st_->options.stuck_grace : now);
    ArmTimer(now + st_->options.request_idle);
  }
  WaitReadable();
}

void Conn::ArmTimer(Clock::time_point at) {
  timer_.expires_at(at);
  std::weak_ptr<Conn> weak = weak_from_this();
  timer_.async_wait([weak, gen = ++timer_gen_](ErrorCode ec) {
    if (ec) return;
    // Too slow: the connection is closed; its pending wait ends and lets it go. A timer
    // that expired just as the head completed belongs to an older wait and does nothing.
    auto self = weak.lock();
    if (self && self->timer_gen_ == gen) {
      ErrorCode ignored;
      self->sock_.close(ignored);
    }
  });
}

void Conn::DisarmTimer() {
  ++timer_gen_;
  timer_.cancel();
}

void Conn::WaitReadable() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (!ec) self->OnReadable();
  });
}

void Conn::OnReadable() {
  if (st_->stopping()) return;
  size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  ErrorCode ec;
  size_t n = sock_.read_some(asio::buffer(buf_.data() + old, kReadChunk), ec);
  buf_.resize(old + n);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return WaitReadable();
  if (ec) return;  // the peer left (or reset): the connection goes
  HeadScanner::State s = scan_.Feed(buf_);
  if (s == HeadScanner::State::kTooLarge) return Refuse(431);
  if (s == HeadScanner::State::kDone) return HeadDone();
  if (scan_.Started() && !deadline_set_) {
    // The whole head must arrive within the deadline from its first byte; near the cap,
    // a head that takes longer than the grace gives way like an idle connection.
    const Clock::time_point now = Clock::now();
    st_->SetWaiting(this, now + st_->options.stuck_grace);
    deadline_set_ = true;
    ArmTimer(now + st_->options.header_deadline);
  }
  WaitReadable();
}

void Conn::HeadDone() {
  ++heads_;
  DisarmTimer();
  st_->SetWaiting(this, std::nullopt);
  parsed_ = std::make_unique<Parsed>();
  http::request_parser<http::buffer_body>& p = parsed_->parser;
  p.header_limit(std::numeric_limits<std::uint32_t>::max());
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(false);
  ErrorCode ec;
  std::string_view head(buf_.data() + scan_.begin(), scan_.end() - scan_.begin());
  size_t used = p.put(asio::buffer(head.data(), head.size()), ec);
  if (ec || !p.is_header_done() || used != head.size()) return Refuse(400);
  buf_.erase(0, scan_.end());

  const auto& m = p.get();
  // A target that is not in origin form, or a second Host line (which value would the
  // guard judge?), never reaches a handler.
  if (!AcceptableTarget(View(m.method_string()), View(m.target())) ||
      m.count(http::field::host) > 1) {
    return Refuse(400);
  }
  Request& req = parsed_->req;
  req.method = std::string(View(m.method_string()));
  req.target = std::string(View(m.target()));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.params = ParseQuery(std::string_view(req.target).substr(q + 1));
  for (const auto& f : m) {
    req.headers.emplace(std::string(View(f.name_string())), std::string(View(f.value())));
  }
  req.remote_addr = remote_addr_;
  req.remote_port = remote_port_;
  req.fd = fd_;
  if (probation_) {
    // Past the cap only the token or a session may stay; anyone else is told to come
    // back, and the slot is free at once for the next one.
    probation_ = false;
    if (!st_->Judge(this, st_->shows_credential && st_->shows_credential(req))) {
      Response busy;
      if (!st_->busy_reply || !st_->busy_reply(req, busy)) return Refuse(503, false);
      busy.status = 503;
      return Refuse(busy, false);
    }
  }

  if (!st_->workers->Run([self = shared_from_this()] { self->Serve(); })) {
    util::Logf("HTTP 服务无法为连接启动线程，已断开这个连接（来自 {}）", req.remote_addr);
    ErrorCode ignored;
    sock_.close(ignored);
  }
}

void Conn::Refuse(int status, bool linger) {
  Response plain;
  plain.status = status;
  plain.SetContent(
      std::string(View(http::obsolete_reason(static_cast<http::status>(status)))) + "\n",
      "text/plain; charset=utf-8");
  Refuse(plain, linger);
}

void Conn::Refuse(const Response& reply, bool linger) {
  DisarmTimer();
  st_->SetWaiting(this, std::nullopt);
  const std::string text =
      ReplyHead(reply) +
      fmt::format("Connection: close\r\nContent-Length: {}\r\n\r\n", reply.body.size()) +
      reply.body;
  std::string().swap(buf_);
  // Best effort: a client that does not read gets its connection closed all the same.
  ErrorCode ec;
  sock_.write_some(asio::buffer(text), ec);
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (!linger) {
    sock_.close(ec);
    return;
  }
  // A short grace in which what the client still sends is read and dropped, so that the
  // close does not turn into a reset before the reply was read.
  ArmTimer(Clock::now() + std::chrono::milliseconds(500));
  Drain();
}

void Conn::Drain() {
  sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
    if (ec) return;
    char sink[kReadChunk];
    ErrorCode r;
    size_t n = self->sock_.read_some(asio::buffer(sink), r);
    if ((!r && n > 0) || r == asio::error::would_block) self->Drain();
  });
}

}  // namespace th::web
