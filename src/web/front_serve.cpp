// One request of a Front connection on its worker thread: the handler, the body it
// reads, the reply it wrote.
#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>

#include "ops/error.h"
#include "util/log.h"
#include "util/text.h"
#include "web/front_internal.h"

namespace th::web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kBodyChunk = 64 * 1024;

}  // namespace

// The request body as the parser frames it (length or chunked), read on demand.
class Conn::Body : public BodySource {
 public:
  explicit Body(Conn& c) : c_(c) {}

  Result<size_t> ReadSome(char* dst, size_t n) override {
    auto& p = c_.parsed_->parser;
    if (p.is_done() || n == 0) return size_t{0};
    SendContinue();
    while (true) {
      if (!c_.buf_.empty()) {
        auto& b = p.get().body();
        b.data = dst;
        b.size = n;
        b.more = true;
        boost::system::error_code ec;
        size_t used = p.put(asio::buffer(c_.buf_.data(), c_.buf_.size()), ec);
        c_.buf_.erase(0, used);
        size_t produced = n - b.size;
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) {
          return ops::Errorf(400, "请求内容的格式不对");
        }
        if (produced > 0 || p.is_done()) {
          framing_since_.reset();
          // Only the body's own bytes count toward its pace: chunk-size lines and their
          // extensions cost the client nothing and must not buy it time.
          pace_.moved += produced;
          return produced;
        }
        if (used > 0 && !ec) continue;  // framing only (a chunk header)
      }
      // Bytes wait that the parser cannot use yet: part of a chunk's size line, its
      // extension or the trailer. Like a request's head, they are bounded in bytes and
      // must be complete within the head's deadline; nothing else may grow the buffer.
      const FrontOptions& o = c_.st_->options;
      const Clock::time_point now = Clock::now();
      std::chrono::milliseconds idle = o.body_idle;
      // What is left until `end`, at most `idle`; false when nothing is.
      auto until = [&](Clock::time_point end) {
        idle = std::min(idle, std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
        return idle.count() > 0;
      };
      if (!c_.buf_.empty()) {
        if (c_.buf_.size() > o.head.header_bytes + o.head.header_line) {
          return ops::Errorf(400, "请求内容的格式不对");
        }
        if (!framing_since_) framing_since_ = now;
        if (!until(*framing_since_ + o.header_deadline)) {
          return ops::Errorf(400, "请求内容没有收完整");
        }
      }
      if (deadline_ && !until(*deadline_)) return ops::Errorf(400, "请求内容没有收完整");
      if (!c_.RecvMore(pace_, idle)) {
        return ops::Errorf(400, "请求内容没有收完整");
      }
    }
  }

  bool Announced() const override {
    auto& p = c_.parsed_->parser;
    return p.chunked() || p.content_length().value_or(0) > 0;
  }

  bool Done() const override { return c_.parsed_->parser.is_done(); }

  void Within(std::chrono::milliseconds limit) override { deadline_ = Clock::now() + limit; }

 private:
  // A client that asked to be told before it sends the body is told now: the handler
  // wants it.
  void SendContinue() {
    Conn::Parsed& parsed = *c_.parsed_;
    if (parsed.continue_sent) return;
    parsed.continue_sent = true;
    if (parsed.parser.get().version() >= 11 &&
        util::EqualFoldASCII(parsed.req.Header("Expect"), "100-continue")) {
      Pace pace;
      c_.SendAll(pace, "HTTP/1.1 100 Continue\r\n\r\n");
    }
  }

  Conn& c_;
  // The whole body must keep moving at the pace floor.
  Pace pace_;
  // Since when bytes have waited that the parser could not use (none: no such wait).
  std::optional<Clock::time_point> framing_since_;
  // By when the whole body must have arrived (none: the pace and pauses alone bound it).
  std::optional<Clock::time_point> deadline_;
};

// A stream's writes: each one chunk (HTTP/1.1) sent at once.
class Conn::Sink : public DataSink {
 public:
  Sink(Conn& c, bool chunked) : c_(c), chunked_(chunked) {}

  bool Write(std::string_view text) override {
    if (!ok_) return false;
    if (c_.st_->stopping()) return ok_ = false;
    if (text.empty()) return true;
    pace_.waited = {};  // each write of a stream waits afresh
    if (chunked_) {
      // The chunk's size line, its text and its end go out as three pieces of one send:
      // the text is never copied.
      char head[24];
      char* end = std::to_chars(head, head + sizeof(head) - 2, text.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      ok_ =
          c_.SendAll(pace_, std::string_view(head, static_cast<size_t>(end - head)), text, "\r\n");
    } else {
      ok_ = c_.SendAll(pace_, text);
    }
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  Conn& c_;
  bool chunked_;
  bool ok_ = true;
  // A stream has no write time-out: it may wait on a slow client for as long as the
  // client stays. Only near the cap does a write that has waited past the grace give way.
  Pace pace_{.limited = false};
};

void Conn::Serve() {
  Request& req = parsed_->req;
  auto& p = parsed_->parser;
  Body body(*this);
  req.body = &body;
  Response res;
  // No request may end the program; the reply says it failed.
  auto failed = [&](std::string_view what) {
    util::Logf("HTTP 请求处理出错（{} {}）: {}", req.method, req.path, what);
    res = Response{};
    res.status = 500;
    res.SetContent("服务器内部错误\n", "text/plain; charset=utf-8");
  };
  try {
    st_->handler(req, res);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
  const bool head_only = req.method == "HEAD";
  const bool http10 = p.get().version() < 11;
  std::string head = ReplyHead(res);

  if (res.stream) {
    const bool chunked = !http10 && !head_only;
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "Connection: close\r\n\r\n";
    Pace pace{.limited = false};
    if (SendAll(pace, head) && !head_only) {
      Sink sink(*this, chunked);
      // A stream holds its thread for as long as the client stays: not a pool thread.
      st_->workers->Leave();
      bool ended = false;
      try {
        res.stream(sink);
        ended = true;
      } catch (const std::exception& e) {
        util::Logf("HTTP 事件流出错（{}）: {}", req.path, e.what());
      }
      // A stream that failed is cut off without its last chunk, so the client sees it.
      pace.waited = {};
      if (ended && sink.ok() && chunked) SendAll(pace, "0\r\n\r\n");
    }
    if (res.release) res.release();
    return CloseGracefully();
  }

  // An unread body would be taken for the next request: such a connection closes.
  const bool keep = p.keep_alive() && !st_->stopping() && (!body.Announced() || body.Done()) &&
                    !util::EqualFoldASCII(res.Header("Connection"), "close");
  const bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  const uint64_t length =
      res.file
          ? res.file->length
          : res.body.size() + (res.shared_body ? res.shared_body->size() + res.body_end.size() : 0);
  if (!no_body) head += fmt::format("Content-Length: {}\r\n", length);
  if (!keep) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  // The reply must keep moving at the pace floor, each pause at most write_idle.
  Pace pace;
  bool sent = false;
  if (res.file && !head_only && !no_body) {
    sent = SendAll(pace, head) && SendFile(pace, *res.file);
  } else if (res.shared_body && !head_only && !no_body) {
    head += res.body;
    sent = SendAll(pace, head, *res.shared_body, res.body_end);
  } else {
    sent = SendAll(pace, head, head_only || no_body || res.file ? std::string_view() : res.body);
  }
  if (res.release) res.release();
  if (!sent || !keep) return CloseGracefully();
  asio::post(st_->io, [self = shared_from_this()] { self->WaitHead(); });
}

bool Conn::WaitClient(short events, Pace& pace, std::chrono::milliseconds pause) {
  const FrontOptions& o = st_->options;
  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> until;
  if (pace.limited) {
    // What is left of the allowance: the grace and a second for every `pace_floor`
    // bytes moved, less the time already waited; no more than one pause.
    using Seconds = std::chrono::duration<double>;
    Seconds left = Seconds(o.pace_grace) +
                   Seconds(static_cast<double>(pace.moved) /
                           static_cast<double>(std::max<uint64_t>(o.pace_floor, 1))) -
                   Seconds(pace.waited);
    left = std::min<Seconds>(left, Seconds(pause));
    if (left.count() <= 0) return false;
    until = start + std::chrono::duration_cast<Clock::duration>(left);
  }
  // Near the cap, a wait gives way once it alone has lasted the grace: a long transfer at
  // a modest pace waits often and briefly, and is not stuck. The body and the reply of a
  // request with a credential never give way (an event stream's writes still do).
  const bool keep = pace.limited && parsed_ && parsed_->req.credential != Credential::kNone;
  st_->SetWaiting(this, keep ? std::nullopt : std::optional(start + o.stuck_grace));
  pollfd pfd{fd_, events, 0};
  int r = 0;
  while (true) {
    int timeout = -1;  // an event stream: Stop or a shutdown near the cap ends the wait
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
    }
    r = ::poll(&pfd, 1, timeout);
    if (r >= 0 || errno != EINTR) break;
  }
  st_->SetWaiting(this, std::nullopt);
  pace.waited += Clock::now() - start;
  return r != 0;
}

bool Conn::SendAll(Pace& pace, std::string_view a, std::string_view b, std::string_view c) {
  constexpr int kPieces = 3;
  iovec iov[kPieces] = {{const_cast<char*>(a.data()), a.size()},
                        {const_cast<char*>(b.data()), b.size()},
                        {const_cast<char*>(c.data()), c.size()}};
  int first = 0;
  while (true) {
    while (first < kPieces && iov[first].iov_len == 0) ++first;
    if (first == kPieces) return true;
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = kPieces - first;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A closed or failed socket is ready at once, and the next send says so.
      if (!WaitClient(POLLOUT, pace, st_->options.write_idle)) return false;
      continue;
    }
    pace.moved += static_cast<uint64_t>(n);
    // What was sent is taken off the front: whole pieces, then part of the next.
    size_t left = static_cast<size_t>(n);
    for (int i = first; i < kPieces && left > 0; ++i) {
      size_t take = std::min(left, iov[i].iov_len);
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + take;
      iov[i].iov_len -= take;
      left -= take;
    }
  }
}

bool Conn::SendFile(Pace& pace, const FilePart& file) {
  std::string piece(std::min<uint64_t>(file.length, kBodyChunk), '\0');
  uint64_t at = file.offset;
  for (uint64_t left = file.length; left > 0;) {
    ssize_t n = ::pread(file.fd, piece.data(), std::min<uint64_t>(left, piece.size()),
                        static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank or failed to read cuts the reply short; the connection closes,
    // so the client sees a body shorter than announced.
    if (n <= 0) return false;
    if (!SendAll(pace, std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
    at += static_cast<uint64_t>(n);
    left -= static_cast<uint64_t>(n);
  }
  return true;
}

bool Conn::RecvMore(Pace& pace, std::chrono::milliseconds pause) {
  while (true) {
    if (!WaitClient(POLLIN, pace, pause)) return false;
    // The buffer grows by what has arrived, not by a whole chunk: a body that trickles
    // in on many connections holds no more memory than it sent.
    int ready = 0;
    if (::ioctl(fd_, FIONREAD, &ready) < 0) ready = 0;
    const size_t want = std::clamp<size_t>(static_cast<size_t>(std::max(ready, 1)), 1, kBodyChunk);
    size_t old = buf_.size();
    buf_.resize(old + want);
    ssize_t n = ::recv(fd_, buf_.data() + old, want, 0);
    buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
  }
}

void Conn::CloseGracefully() {
  ::shutdown(fd_, SHUT_WR);
  if (st_->stopping()) return;
  // What the client still sends is read and dropped for a moment, so that the close does
  // not turn into a reset that could cost the client our reply.
  auto until = Clock::now() + std::chrono::milliseconds(500);
  char sink[4096];
  size_t dropped = 0;
  while (dropped < 256 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd pfd{fd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    ssize_t n = ::recv(fd_, sink, sizeof(sink), 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

}  // namespace th::web
