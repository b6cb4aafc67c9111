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

// Threads that run requests. A pool of at most `pool` threads takes the work in turn
// (an idle one the next piece; a new one while the pool is not full). Work that still
// waits after `extra_after` gets a thread of its own, so a pool held by slow requests
// never leaves others waiting; such extra threads end as soon as no work waits. A thread
// that runs an event stream leaves the pool (Leave), which then may start another. A
// pool thread without work for `idle` ends.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  using StartThread = std::function<bool(std::function<void()>)>;
  Workers(int pool, std::chrono::milliseconds extra_after, std::chrono::milliseconds idle,
          StartThread start);
  // Reactor thread: runs fn on a worker; false when no thread could be started for it
  // (fn is dropped).
  bool Run(std::function<void()> fn);
  // Worker thread: the work running here holds its thread for long; it no longer counts
  // against the pool.
  void Leave();
  // Idle threads end now; busy ones end after the work that waits.
  void Stop();

 private:
  struct Piece {
    std::function<void()> fn;
    std::chrono::steady_clock::time_point queued;
    uint64_t id;
  };
  bool Start(std::function<void()> fn);
  void Loop(bool pooled);
  // Gives work that waited too long a thread of its own, for as long as any waits.
  void Watch();

  const int pool_;
  const std::chrono::milliseconds extra_after_;
  const std::chrono::milliseconds idle_;
  StartThread start_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::condition_variable watch_cv_;
  std::deque<Piece> queue_;
  uint64_t next_id_ = 0;
  int pooled_ = 0;  // pool threads, busy or idle
  int idle_threads_ = 0;
  bool watching_ = false;
  bool stopping_ = false;
};

class Conn;

struct FrontState {
  using Clock = std::chrono::steady_clock;
  explicit FrontState(FrontOptions o);

  enum class Admission { kRefused, kAdmitted, kProbation };
  // Reactor thread: takes a connection slot for a peer (its key, PeerKey), making room
  // first when the cap is near; refused when the peer's own cap is reached or the front
  // stops. This computer has no cap of its own. When the cap is full and none may give
  // way, the connection is taken on probation into the credential room past the cap
  // (closing the oldest one still on probation when that room is full): its first head
  // must show a credential (Judge). Connections that were closed to make room and have
  // not gone yet leave their slot to the new one at once; with them the open connections
  // pass the cap and the credential room by an eighth of the cap at most.
  Admission Admit(const std::string& peer, bool local);
  void Register(Conn* c, int fd, bool probation);
  // Reactor thread: the first head of a connection on probation was read; whether it
  // stays (it showed a credential). One that does not stay leaves its slot at once.
  bool Judge(Conn* c, bool shows_credential);
  void Unregister(Conn* c, const std::string& peer);  // gives the slot back
  // Any thread: whether a connection waits on its client, and from when it may give way
  // near the cap (none: it does not wait, or may not give way).
  void SetWaiting(Conn* c, std::optional<Clock::time_point> evictable_from);
  // When the open connections near the cap, closes the one that has been able to give
  // way longest: one that waits for a request, or whose client has kept it waiting past
  // the grace. Connections on probation never count here. REQUIRES: mu held.
  void MakeRoom();
  // Closes the connection that has been on probation longest; false when none is.
  // REQUIRES: mu held.
  bool DisplaceProbation();
  // Closes a registered connection's socket; its slot is free from now on. REQUIRES: mu
  // held.
  void Evict(Conn* c);
  bool stopping() const { return stopping_flag.load(); }

  FrontOptions options;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};  // the pause after a failed accept
  Front::Handler handler;
  std::function<void()> on_stop;
  Front::CredentialCheck shows_credential;
  Front::BusyReply busy_reply;
  std::shared_ptr<Workers> workers;

  struct Slot {
    int fd;
    bool probation = false;  // past the cap, its first head not yet read
    Clock::time_point since;
    bool evicted = false;  // closed to make room, or turned away after probation
  };
  std::mutex mu;  // guards conns, open, evicted, per_peer and waiting
  std::condition_variable all_closed;
  std::map<Conn*, Slot> conns;  // every open connection and its socket
  int open = 0;
  int evicted = 0;                                   // of the open ones
  std::map<std::string, int, std::less<>> per_peer;  // open connections of each peer
  std::map<Conn*, Clock::time_point> waiting;        // and from when they may give way
  std::atomic<bool> stopping_flag{false};
};

// One accepted connection. On the reactor thread while it waits for a request's head;
// on a worker thread while a request is handled; never on both at once.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The peer's address and port are those seen at accept; they do not change.
  Conn(std::shared_ptr<FrontState> st, tcp::socket sock, std::string peer, std::string remote_addr,
       unsigned short remote_port, bool probation);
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
  // Writes a short reply (plain text, or the one given) from the reactor and closes:
  // after a short grace in which what the client still sends is read, or at once.
  void Refuse(int status, bool linger = true);
  void Refuse(const Response& reply, bool linger);
  void Drain();
  // Worker thread: one request.
  void Serve();
  // How long the client has kept one body or one reply waiting, and the bytes it moved.
  struct Pace {
    std::chrono::steady_clock::duration waited{};
    uint64_t moved = 0;
    bool limited = true;  // false: an event stream, which waits as long as its client stays
  };
  // Blocking helpers of the worker thread.
  // Waits until the socket is ready for `events` (or failed): at most `pause` and what
  // the pace floor still allows, unless the pace is not limited. Meanwhile, once the
  // client has kept this body or reply waiting past the grace, the connection may give
  // way near the cap. False on time-out.
  bool WaitClient(short events, Pace& pace, std::chrono::milliseconds pause);
  // Sends the pieces in order as one stream of bytes; false when the connection failed
  // or the client kept it waiting too long.
  bool SendAll(Pace& pace, std::string_view a, std::string_view b = {}, std::string_view c = {});
  // Sends a file body piece by piece; false when the file or the connection failed.
  bool SendFile(Pace& pace, const FilePart& file);
  // Appends what arrives to buf_, waiting at most `pause` and what the pace allows;
  // false on time-out, end or error. The caller counts the bytes that move the pace.
  bool RecvMore(Pace& pace, std::chrono::milliseconds pause);
  void CloseGracefully();

  std::shared_ptr<FrontState> st_;
  const std::string peer_;  // the peer's key, as admitted
  const std::string remote_addr_;
  const unsigned short remote_port_;
  tcp::socket sock_;
  asio::steady_timer timer_;
  int fd_;
  std::string buf_;  // received and not yet consumed
  HeadScanner scan_;
  bool deadline_set_ = false;
  bool probation_;          // admitted past the cap: the first head must show a credential
  int heads_ = 0;           // complete heads read (reactor only)
  uint64_t timer_gen_ = 0;  // which ArmTimer the pending timer belongs to (reactor only)
  struct Parsed;
  std::unique_ptr<Parsed> parsed_;
};

// Beast's own string view as ours.
inline std::string_view View(boost::beast::string_view s) { return {s.data(), s.size()}; }

// "HTTP/1.1 <status> <reason>\r\n".
std::string StatusLine(int status);
// The status line and the reply's own header lines, without the framing ones
// (Content-Length, Connection, Transfer-Encoding), which only the front writes.
std::string ReplyHead(const Response& res);

// The request a worker handles: its parser (which frames the body) and what it found.
struct Conn::Parsed {
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser;
  Request req;
  bool continue_sent = false;
};

}  // namespace th::web
