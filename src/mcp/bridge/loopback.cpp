// The loopback client: a non-blocking socket waited on with poll() beside an eventfd that
// the call's stop token signals, and Beast's response parser fed with the bytes read.
#include "mcp/bridge/loopback.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "mcp/bridge/wire.h"
#include "util/files.h"
#include "util/text.h"

namespace th::mcp::bridge {

namespace bhttp = boost::beast::http;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of each recv, and the size of the buffer the parser writes body bytes into.
constexpr size_t kReadChunk = 64 * 1024;
// The answer's head; a chunk-size line and its extension get the same room.
constexpr uint32_t kMaxHead = 64 * 1024;
// ParseURL accepts only addresses that begin with this text.
constexpr std::string_view kPrefix = "http://127.0.0.1:";

// Owns one descriptor and closes it on destruction or reset. A move leaves the source at -1, and
// release() hands the descriptor out without closing it, as Idle::Put needs.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept {
    // The self-move check keeps reset from closing the descriptor it is about to keep.
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Socket() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Milliseconds shown as seconds with {:g}: 1500 gives 1.5 and 10000 gives 10.
std::string Seconds(std::chrono::milliseconds d) {
  return fmt::format("{:g} 秒", static_cast<double>(d.count()) / 1000.0);
}

struct Target {
  int port = 0;
  std::string path;
};

Result<Target> ParseURL(std::string_view url) {
  const Error wrong("只连本机 127.0.0.1 上的 http 地址");
  if (!url.starts_with(kPrefix)) return wrong;
  url.remove_prefix(kPrefix.size());
  size_t slash = url.find('/');
  if (slash == std::string_view::npos) return wrong;
  Target t;
  auto [end, ec] = std::from_chars(url.data(), url.data() + slash, t.port);
  if (ec != std::errc() || end != url.data() + slash || t.port < 1 || t.port > 65535) {
    return wrong;
  }
  t.path = std::string(url.substr(slash));
  return t;
}

// A header whose name is empty, holds a colon or a space, or fails headerSafe, or whose value
// fails headerSafe, fails the whole request. Each header therefore stays on its own line.
Result<std::string> RequestHead(const dl::HttpRequest& r, const Target& t) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", r.method, t.path, t.port);
  bool agent = false;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !headerSafe(name) || name.find_first_of(": ") != std::string::npos ||
        !headerSafe(value)) {
      return Error("请求头不合法");
    }
    agent = agent || util::EqualFoldASCII(name, "User-Agent");
    head += name + ": " + value + "\r\n";
  }
  // The User-Agent test ignores case, so a caller's own header replaces this default.
  if (!agent) head += fmt::format("User-Agent: {}\r\n", dl::UserAgent());
  // Any body, and any method other than GET and HEAD, gets a length. An empty POST sends
  // "Content-Length: 0", and the program can then find where the body ends.
  if (!r.body.empty() || (r.method != "GET" && r.method != "HEAD")) {
    head += fmt::format("Content-Length: {}\r\n", r.body.size());
  }
  head += "\r\n";
  return head;
}

// One call: its limits, its stop signal, and the exchange on one connection.
class Exchange {
 public:
  // start_ is taken once per call, so the overall limit and the connect deadline also cover a
  // retry.
  Exchange(const dl::HttpRequest& r, const dl::BodySink& sink, const LoopbackOptions& o, int wake)
      : r_(r), sink_(sink), o_(o), wake_(wake), start_(Clock::now()) {}

  // What a run on one connection came to.
  struct Outcome {
    // None: the connection was a kept-alive one that the program had closed.
    std::optional<Result<dl::HttpResponse>> result;
    bool reusable = false;
  };

  // A non-blocking connect. Immediate success returns at once; EINPROGRESS waits for writability,
  // and SO_ERROR then gives the outcome.
  Result<Socket> Connect(int port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return Errorf("建立连接失败：{}", util::ErrnoText(errno));
    int one = 1;
    (void)::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return s;
    if (errno != EINPROGRESS) return ConnectError(port, errno);
    // Counted from the call's start, so a retry's connect gets only the time that is left.
    const Clock::time_point until = start_ + o_.connect_timeout;
    auto ready = Wait(s.get(), POLLOUT, until,
                      "连接超过 " + Seconds(o_.connect_timeout) + "仍未建立，已中断");
    if (!ready) return ready.error();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return ConnectError(port, err);
    return s;
  }

  // Sends the request on connection `fd` and reads the answer. `stale_ok`: a failure
  // before any answer byte means the program had closed a kept-alive connection.
  Outcome Run(int fd, std::string_view head, bool stale_ok) {
    // Clears the per-connection state so the same Exchange can run again on a fresh connection
    // after a stale one.
    fd_ = fd;
    buf_.clear();
    received_ = eof_ = false;
    // This deadline covers sending and the answer's head, counted from this run.
    header_until_ = Clock::now() + o_.header_timeout;
    Outcome out;
    bool sent_all = false;
    if (Status st = Send(head, &sent_all); !st) {
      // A reused connection found closed while sending yields no result, and the caller tries once
      // more.
      if (stale_ok && st.error().Is(kClosed)) return out;
      out.result = st.error();
      return out;
    }
    auto answer = ReadAnswer(sent_all, &out.reusable);
    // Once any answer byte has arrived, a closed connection is a real failure and is not retried.
    if (!answer && answer.error().Is(kClosed) && stale_ok && !received_) return out;
    out.result = std::move(answer);
    return out;
  }

 private:
  // The connection ended under a send or before the answer was complete.
  static inline const Error kClosed = Error::Fixed("连接在答复收完之前断开了");

  static Error ConnectError(int port, int err) {
    return Errorf("连接 127.0.0.1:{} 失败：{}", port, util::ErrnoText(err));
  }

  // Waits for `events` on `fd` until `until` (or the call's own limits) pass, or the
  // stop is asked; the events that came.
  Result<short> Wait(int fd, short events, Clock::time_point until, const std::string& late) {
    // The deadline becomes the earliest of `until`, the overall limit from start_ and the idle
    // limit from last_data_, with the matching message. For example, with `until` 5 s away, a 30 s
    // limit and 28 s gone, the wait ends after 2 s with the overall message.
    const std::string* why = &late;
    std::string overall, idle;
    if (r_.timeout.count() > 0 && start_ + r_.timeout < until) {
      until = start_ + r_.timeout;
      overall = "请求超过 " + Seconds(r_.timeout) + "仍未完成，已中断";
      why = &overall;
    }
    if (r_.idle_timeout.count() > 0 && last_data_ + r_.idle_timeout < until) {
      until = last_data_ + r_.idle_timeout;
      idle = "超过 " + Seconds(r_.idle_timeout) + "没有收到数据，已中断";
      why = &idle;
    }
    for (;;) {
      int wait_ms = -1;
      // time_point::max with no tighter limit waits without end (-1).
      if (until != Clock::time_point::max()) {
        // Rounding up means a wait never ends before its deadline; the count is clamped to what
        // poll takes.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return Error(*why);
        wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
      }
      pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(p, 2, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("等待连接失败：{}", util::ErrnoText(errno));
      // The stop is checked first, so it wins even when the socket is also ready.
      if (p[1].revents != 0) return ErrCanceled;
      // The events are returned as they came, POLLERR or POLLHUP included; the next send or recv
      // turns them into an error.
      if (p[0].revents != 0) return p[0].revents;
    }
  }

  // Sends head and body; stops early when the answer begins first (the program may
  // answer without reading the body), leaving `*sent_all` false.
  Status Send(std::string_view head, bool* sent_all) {
    // Head and the unsent rest of the body go in one sendmsg as up to two pieces, with `done`
    // counting both. For example, with a 200-byte head and a 1000-byte body, a first send of 500
    // leaves body_done 300, and the next send carries only body bytes from 300 on.
    size_t done = 0;
    const size_t total = head.size() + r_.body.size();
    while (done < total) {
      iovec v[2];
      int count = 0;
      if (done < head.size()) {
        v[count++] = {const_cast<char*>(head.data() + done), head.size() - done};
      }
      size_t body_done = done > head.size() ? done - head.size() : 0;
      if (body_done < r_.body.size()) {
        v[count++] = {const_cast<char*>(r_.body.data() + body_done), r_.body.size() - body_done};
      }
      msghdr m{};
      m.msg_iov = v;
      m.msg_iovlen = static_cast<size_t>(count);
      // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (errno == EPIPE || errno == ECONNRESET) return kClosed;
        return Errorf("发送请求失败：{}", util::ErrnoText(errno));
      }
      // The send buffer is full: it waits for room, or for an answer, under the head deadline.
      auto ready = Wait(fd_, POLLOUT | POLLIN, header_until_, HeaderLate());
      if (!ready) return ready.error();
      // An answer arrived before the body was all sent. `sent_all` stays false, so this connection
      // is not kept.
      if ((*ready & POLLIN) != 0) return Ok();
    }
    *sent_all = true;
    return Ok();
  }

  std::string HeaderLate() const {
    return "等待响应超过 " + Seconds(o_.header_timeout) + "，已中断";
  }

  // Reads more bytes into buf_ under `until`; an error when the connection ended.
  Status Receive(Clock::time_point until, const std::string& late) {
    for (;;) {
      if (auto ready = Wait(fd_, POLLIN, until, late); !ready) return ready.error();
      const size_t old = buf_.size();
      // buf_ grows by one chunk for recv and is cut back to the bytes actually read; a failed recv
      // leaves it as it was.
      buf_.resize(old + kReadChunk);
      ssize_t n = ::recv(fd_, buf_.data() + old, kReadChunk, MSG_DONTWAIT);
      buf_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        // The answer has begun, which rules out the stale-connection retry in Run.
        received_ = true;
        return Ok();
      }
      if (n == 0) {
        // Marks an orderly close, so ReadAnswer can end a body framed by the close of the
        // connection.
        eof_ = true;
        return kClosed;
      }
      // Readiness without data: it waits again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == ECONNRESET) return kClosed;
      return Errorf("读取答复失败：{}", util::ErrnoText(errno));
    }
  }

  Result<dl::HttpResponse> ReadAnswer(bool sent_all, bool* reusable) {
    using Parser = bhttp::response_parser<bhttp::buffer_body>;
    std::optional<Parser> p;
    const Error malformed("答复的格式不对");
    // The head; interim answers (1xx) are skipped.
    for (;;) {
      // Each head gets a fresh parser, so an interim answer is dropped and the bytes after it stay
      // in buf_ for the next head.
      p.emplace();
      p->header_limit(kMaxHead);
      // No body limit here: the sink sets its own by returning an error.
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      // Non-eager parsing stops after the head, so the head reaches on_head before any body is
      // parsed.
      p->eager(false);
      while (!p->is_header_done()) {
        if (!buf_.empty()) {
          boost::system::error_code ec;
          size_t used = p->put(asio::buffer(buf_.data(), buf_.size()), ec);
          buf_.erase(0, used);
          if (ec == bhttp::error::header_limit) return Error("答复头太长");
          // need_more only asks for more bytes; any other error is a malformed answer.
          if (ec && ec != bhttp::error::need_more) return malformed;
          if (p->is_header_done()) break;
        }
        if (Status st = Receive(header_until_, HeaderLate()); !st) return st.error();
      }
      const unsigned status = p->get().result_int();
      // Interim answers from 100 to 199 are skipped, but 101 is taken as final.
      if (status < 100 || status > 199 || status == 101) break;
    }
    // The idle timer runs from the end of the head.
    last_data_ = Clock::now();

    dl::HttpResponse head;
    head.status = static_cast<int>(p->get().result_int());
    head.url = r_.url;
    for (const auto& field : p->get()) {
      head.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (auto length = p->content_length()) head.content_length = static_cast<int64_t>(*length);
    // Kept only when the whole request went out, the answer was fully parsed, the program allows
    // keep-alive and no extra bytes are left over.
    auto done = [&] { *reusable = sent_all && p->is_done() && p->keep_alive() && buf_.empty(); };
    // on_head can stop the exchange before the body is read; the connection is then kept only if
    // the parser already holds the whole answer.
    if (sink_.on_head && !sink_.on_head(head)) {
      done();
      return head;
    }

    // The body, as the parser frames it.
    std::string chunk(kReadChunk, '\0');
    while (!p->is_done()) {
      if (!buf_.empty()) {
        // Each put writes body bytes into `chunk` and lowers b.size by their count. A 64 KiB chunk
        // with 60000 left after the put gives produced 5536.
        auto& b = p->get().body();
        b.data = chunk.data();
        b.size = chunk.size();
        b.more = true;
        boost::system::error_code ec;
        size_t used = p->put(asio::buffer(buf_.data(), buf_.size()), ec);
        buf_.erase(0, used);
        const size_t produced = chunk.size() - b.size;
        // need_buffer only means `chunk` is full; it goes to the sink, and the next round hands it
        // over again.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && ec != bhttp::error::need_more) return malformed;
        if (produced > 0) {
          last_data_ = Clock::now();
          if (sink_.on_data) {
            // A sink error ends the call with that error, which forward uses to stop a long
            // answer.
            if (Status st = sink_.on_data(std::string_view(chunk.data(), produced)); !st) {
              return st.error();
            }
          }
        }
        if (p->is_done()) break;
        // The parser made progress, so the rest of buf_ is tried before reading more.
        if (used > 0 && !ec) continue;
        // Bytes the parser will not take are limited to a chunk-size line's room plus one read.
        if (buf_.size() > kMaxHead + kReadChunk) return malformed;
      }
      // The body has no deadline of its own; only the overall and idle limits in Wait bound it.
      if (Status st = Receive(Clock::time_point::max(), ""); !st) {
        // Only an answer the parser frames by the end of the connection may end at end of file;
        // put_eof completes it.
        if (!eof_ || !p->need_eof()) return st.error();
        boost::system::error_code ec;
        p->put_eof(ec);
        if (ec) return malformed;
        break;
      }
    }
    done();
    return head;
  }

  const dl::HttpRequest& r_;
  const dl::BodySink& sink_;
  const LoopbackOptions& o_;
  const int wake_;
  const Clock::time_point start_;
  Clock::time_point header_until_;
  Clock::time_point last_data_ = Clock::now();
  int fd_ = -1;
  std::string buf_;
  bool received_ = false;
  bool eof_ = false;
};

// "POST" becomes "Post": lower case with the first letter raised.
std::string MethodWord(const std::string& method) {
  std::string w = util::ToLowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

// Kept-alive connections shared by all calls of one client, guarded by `mu`.
struct LoopbackClient::Idle {
  std::mutex mu;
  std::deque<std::pair<int, int>> conns;  // port, descriptor; the newest last

  ~Idle() {
    for (auto& c : conns) ::close(c.second);
  }

  // A kept-alive connection to `port` that the program has not closed, or none.
  Socket Take(int port) {
    std::lock_guard lock(mu);
    // Searches newest first. Stale connections met on the way are closed when their Socket goes
    // out of scope.
    for (size_t i = conns.size(); i-- > 0;) {
      if (conns[i].first != port) continue;
      Socket s(conns[i].second);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      // An idle connection has nothing to read: readable means closed (or garbage).
      pollfd p{s.get(), POLLIN, 0};
      // A zero-timeout poll: no readable event means still open.
      if (::poll(&p, 1, 0) == 0) return s;
    }
    return Socket();
  }

  // Beyond `max` the oldest connections are closed; a `max` of zero closes this one at once.
  void Put(int port, Socket s, size_t max) {
    std::lock_guard lock(mu);
    conns.emplace_back(port, s.release());
    while (conns.size() > max) {
      ::close(conns.front().second);
      conns.pop_front();
    }
  }
};

LoopbackClient::LoopbackClient(LoopbackOptions options)
    : options_(options), idle_(std::make_unique<Idle>()) {}

LoopbackClient::~LoopbackClient() = default;

Result<dl::HttpResponse> LoopbackClient::Stream(const dl::HttpRequest& request,
                                                const dl::BodySink& sink) {
  // The cause is wrapped with the method word and URL, not replaced, so checks such as forward's
  // Is(enough()) still match.
  auto fail = [&](const Error& cause) {
    return Error::Wrap(
        fmt::format("{} \"{}\": {}", MethodWord(request.method), request.url, cause.message()),
        cause);
  };
  auto target = ParseURL(request.url);
  if (!target) return fail(target.error());
  auto head = RequestHead(request, *target);
  if (!head) return fail(head.error());
  // An already stopped call makes no socket at all.
  if (request.stop.stop_requested()) return fail(ErrCanceled);
  Socket wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return fail(Errorf("eventfd 失败：{}", util::ErrnoText(errno)));
  // The callback wakes Wait's poll through the eventfd. It is declared after `wake`, so it is
  // destroyed first and never writes to a closed descriptor.
  std::stop_callback on_stop(request.stop, [fd = wake.get()] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  Exchange x(request, sink, options_, wake.get());
  // At most one retry, and only after a reused connection proved stale; the retry skips the pool
  // and connects anew.
  for (bool may_retry = true;;) {
    // After a stale connection, a new one: the others kept may be as old.
    Socket s = may_retry ? idle_->Take(target->port) : Socket();
    const bool reused = s.get() >= 0;
    if (!reused) {
      auto fresh = x.Connect(target->port);
      if (!fresh) return fail(fresh.error());
      s = std::move(*fresh);
    }
    Exchange::Outcome out = x.Run(s.get(), *head, reused && may_retry);
    if (!out.result) {  // the program had closed the kept-alive connection: once more
      may_retry = false;
      continue;
    }
    if (!*out.result) return fail(out.result->error());
    // A reusable connection goes back to the pool; any other closes when `s` goes out of scope.
    if (out.reusable) idle_->Put(target->port, std::move(s), options_.max_idle);
    return std::move(*out.result);
  }
}

}  // namespace th::mcp::bridge
