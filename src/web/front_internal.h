// The insides of the Front shared by front.cpp (listening, accepting, stopping, worker
// threads) and front_conn.cpp (one connection). Included only by those two files: it
// pulls in Asio.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "web/front.h"

namespace th::web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Threads that run requests: an idle one takes the next piece of work; when none is
// idle a new one starts. A thread without work for `idle` ends.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::chrono::milliseconds idle, std::function<bool(std::function<void()>)> start);
  // Runs fn on a worker; false when no thread could be started (fn is dropped).
  bool Run(std::function<void()> fn);
  // Idle threads end now; busy ones end after their work.
  void Stop();

 private:
  void Loop();

  const std::chrono::milliseconds idle_;
  std::function<bool(std::function<void()>)> start_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  int idle_threads_ = 0;
  bool stopping_ = false;
};

class Conn;

struct FrontState {
  explicit FrontState(FrontOptions o);

  // Takes a connection slot for a peer (its key, PeerKey); false when the cap or the
  // peer's own cap is reached or the front stops. This computer has no cap of its own.
  bool Admit(const std::string& peer, bool local);
  void Register(Conn* c, int fd);
  void Unregister(Conn* c, const std::string& peer);  // gives the slot back
  // Reactor thread: whether a connection waits for the first byte of a request.
  void SetIdle(Conn* c, bool idle);
  // Reactor thread: when the open connections near the cap, closes the one that has
  // waited longest for a request.
  void MakeRoom();
  bool stopping() const { return stopping_flag.load(); }

  FrontOptions options;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // the pause after a failed accept
  Front::Handler handler;
  std::function<void()> on_stop;
  std::shared_ptr<Workers> workers;

  std::mutex mu;  // guards conns, open, per_peer and idle
  std::condition_variable all_closed;
  std::map<Conn*, int> conns;  // every open connection and its socket
  int open = 0;
  std::map<std::string, int, std::less<>> per_peer;  // open connections of each peer
  std::map<Conn*, std::chrono::steady_clock::time_point> idle;  // and since when
  std::atomic<bool> stopping_flag{false};
};

// One accepted connection. On the reactor thread while it waits for a request's head;
// on a worker thread while a request is handled; never on both at once.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<FrontState> st, tcp::socket sock, std::string peer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reactor thread: waits for the next request's head, then hands it to a worker.
  void WaitHead();

 private:
  class Body;
  class Sink;

  void WaitReadable();
  void OnReadable();
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void DisarmTimer();
  void HeadDone();
  // Writes a short plain reply from the reactor and closes.
  void Refuse(int status);
  void Drain();
  // Worker thread: one request.
  void Serve();
  // Blocking helpers of the worker thread.
  // Sends the pieces in order as one stream of bytes; false when the connection failed.
  bool SendAll(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // Sends a file body piece by piece; false when the file or the connection failed.
  bool SendFile(const FilePart& file);
  // Appends what arrives within `idle` to buf_; false on time-out, end or error.
  bool RecvMore(std::chrono::milliseconds idle);
  void CloseGracefully();

  std::shared_ptr<FrontState> st_;
  const std::string peer_;  // the peer's key, as admitted
  tcp::socket sock_;
  asio::steady_timer timer_;
  int fd_;
  std::string buf_;  // received and not yet consumed
  HeadScanner scan_;
  bool deadline_set_ = false;
  uint64_t timer_gen_ = 0;  // which ArmTimer the pending timer belongs to (reactor only)
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

// Beast's own string view as ours.
inline std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// "HTTP/1.1 <status> <reason>\r\n".
std::string StatusLine(int status);

// The request a worker handles: its parser (which frames the body) and what it found.
struct Conn::Parsed {
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
  Request req;
  bool continue_sent = false;
};

}  // namespace th::web
