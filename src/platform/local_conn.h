// A TCP client connection to a port on 127.0.0.1, for the control and audio links to
// mods inside a game server: connect, read and write with deadlines, and a Close that
// any thread may call to break a read, write or connect that is waiting.
//
//   auto conn = platform::LocalConn::Dial(port, steady_clock::now() + 3s, stop);
//   if (!conn) return conn.error();
//   (*conn)->SetWriteDeadline(steady_clock::now() + 3s);
//   if (Status s = (*conn)->Write(bytes); !s) ...
//
// Threads: one reader and any number of writers may use a connection at once (callers
// that need whole messages on the wire serialise their writes themselves); Close and the
// deadline setters are safe from any thread. A deadline applies to the calls that start
// after it was set. Errors are th::Error values; a passed deadline is ErrConnDeadline,
// a call after or during Close is ErrConnClosed (both test with Error::Is).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>

#include "util/result.h"

namespace th::platform {

// "超时": a deadline passed before the call could finish.
extern const Error ErrConnDeadline;
// "连接已关闭": the connection was closed by this side.
extern const Error ErrConnClosed;

class LocalConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Connects to 127.0.0.1:`port`. Fails with the system's reason ("Connection
  // refused"), with ErrConnDeadline when `deadline` passes, or with ErrConnClosed as
  // soon as `stop` is requested.
  static Result<std::shared_ptr<LocalConn>> Dial(int port, TimePoint deadline,
                                                 std::stop_token stop = {});
  ~LocalConn();
  LocalConn(const LocalConn&) = delete;
  LocalConn& operator=(const LocalConn&) = delete;

  // Deadlines for later reads and writes; TimePoint::max() (the default) means none.
  void SetReadDeadline(TimePoint t) { read_deadline_.store(t); }
  void SetWriteDeadline(TimePoint t) { write_deadline_.store(t); }

  // Reads at most `n` bytes once some are there; 0 means the peer ended the stream.
  Result<size_t> Read(char* buf, size_t n);
  // Writes all of `data` or fails.
  Status Write(std::string_view data);

  // Shuts the connection down: calls waiting now and every later call fail with
  // ErrConnClosed. Idempotent; the descriptor itself is released by the destructor.
  void Close();
  bool Closed() const { return closed_.load(); }

  // The port on 127.0.0.1 this connection reaches.
  int Port() const { return port_; }

 private:
  LocalConn(int fd, int wake_fd, int port);
  // Waits until `fd_` is ready for `events`, the connection is closed or `deadline`
  // passes.
  Status WaitReady(short events, TimePoint deadline);

  const int fd_;
  const int wake_fd_;  // an eventfd that Close makes readable for good
  const int port_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint> read_deadline_{TimePoint::max()};
  std::atomic<TimePoint> write_deadline_{TimePoint::max()};
};

}  // namespace th::platform
