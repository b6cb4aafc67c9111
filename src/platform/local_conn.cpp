// Non-blocking socket calls that wait in poll() beside an eventfd: the eventfd is what
// lets Close wake a waiting call on another thread without closing the descriptor
// under it (which could hand the number to a new file meanwhile).
#include "platform/local_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/files.h"

namespace th::platform {

const Error ErrConnDeadline = Error::Fixed("超时");
const Error ErrConnClosed = Error::Fixed("连接已关闭");

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline` for poll(), rounded up; -1 for none.
int PollTimeout(LocalConn::TimePoint deadline) {
  if (deadline == LocalConn::TimePoint::max()) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

Error SystemError(int err) { return Error(util::ErrnoText(err)); }

}  // namespace

LocalConn::LocalConn(int fd, int wake_fd, int port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}

LocalConn::~LocalConn() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<std::shared_ptr<LocalConn>> LocalConn::Dial(int port, TimePoint deadline,
                                                   std::stop_token stop) {
  if (port < 1 || port > 65535) return Errorf("端口 {} 不对", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError(errno);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return SystemError(err);
  }
  std::shared_ptr<LocalConn> conn(new LocalConn(fd, wake, port));
  // Destroyed before `conn` (and waiting for a callback that runs meanwhile).
  std::stop_callback cancel(stop, [raw = conn.get()] { raw->Close(); });
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // small frames go out at once

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return SystemError(errno);
    if (Status s = conn->WaitReady(POLLOUT, deadline); !s) return s.error();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return SystemError(err);
  }
  if (conn->Closed()) return ErrConnClosed;
  return conn;
}

Status LocalConn::WaitReady(short events, TimePoint deadline) {
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    pollfd fds[2] = {{.fd = fd_, .events = events, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, 2, PollTimeout(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError(errno);
    }
    if (closed_.load() || fds[1].revents != 0) return ErrConnClosed;
    // Errors and hang-ups count as ready: the call itself then reports them.
    if (fds[0].revents != 0) return Ok();
    if (deadline != TimePoint::max() && Clock::now() >= deadline) return ErrConnDeadline;
  }
}

Result<size_t> LocalConn::Read(char* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return ErrConnClosed;
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    // After Close the shut-down socket reads as ended; that end is ours, not the peer's.
    if (closed_.load()) return ErrConnClosed;
    if (got == 0) return size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    if (Status s = WaitReady(POLLIN, read_deadline_.load()); !s) return s.error();
  }
}

Status LocalConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (closed_.load()) return ErrConnClosed;
    ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      data.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (closed_.load()) return ErrConnClosed;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SystemError(errno);
    if (Status s = WaitReady(POLLOUT, write_deadline_.load()); !s) return s;
  }
  return Ok();
}

void LocalConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace th::platform
