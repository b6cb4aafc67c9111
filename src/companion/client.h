// The control link to the companion mod inside one running game server.
//
// A Client connects to 127.0.0.1 at the port of the server's companion.properties
// (re-read before every attempt), checks that the port is held by that server before the
// token leaves, greets the mod, keeps the link alive with pings, hands every event and
// status to its callbacks, lets callers send requests and wait for the responses by id,
// and reconnects by itself after every failure except the few that only an update of the
// program or the mod can mend (a bad WELCOME, another protocol, ERROR 2 or 4 while
// greeting): those stop it for good, with Err() telling why.
//
// Threads: Start runs the client on a thread of its own (connects, greeting, pings,
// OnWelcome and OnDown); while a link is live a reader thread reads frames and calls
// OnEvent and OnStatus. A reader the system will not start ends that link like any
// failure (OnDown, then a new attempt). State, Request, Call, Nudge and halt may be called from any
// thread. No callback is called with a lock of the client held, and no lock is held
// while writing to the network. A request never waits longer than the request wait.
// Nothing the mod sends can block the client for longer than the read idle limit.
//
// Ownership: Start returns a shared pointer that the threads share; the client stops
// only on halt or a fatal failure, so an owner that lets go of it halts it first and
// waits for Done().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "companion/records.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::platform {
class LocalConn;
}

namespace th::companion {

class FrameReader;  // client.cpp: the read buffer of one connection

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// The mod ended the link with an END frame ("伙伴模组结束了连接：reason").
struct EndError : ErrorDetail {
  std::string Reason;
};
Error EndErrorOf(std::string reason);
// The configuration cannot be used; the text and cause are those of the wrapped error.
struct ConfigError : ErrorDetail {};
Error ConfigErrorOf(const Error& err);
// A failure after which the client stops instead of retrying.
struct FatalError : ErrorDetail {};
Error errFatal(const Error& err);

struct Timings {
  Millis ping{2000};       // a PING this often while live
  Millis readIdle{10000};  // the read deadline before every frame while live
  Millis quickDelay{500};  // between attempts inside the quick window
  Millis quickWindow{10000};
  Millis slowDelay{3000};     // between attempts outside it
  Millis busyDelay{10000};    // after "another control connection is open", outside it
  Millis requestWait{15000};  // how long Request waits for the response
};

using DialFunc =
    std::function<Result<std::shared_ptr<platform::LocalConn>>(int port, std::stop_token stop)>;

struct Options {
  std::string Dir;   // the server folder, whose companion.properties is read per attempt
  std::string Name;  // the client name sent in HELLO
  // From when the first quick-retry window counts; the epoch (default) means the start.
  SteadyTime Settle{};
  std::function<void(const Welcome&)> OnWelcome;
  std::function<void(const Event&)> OnEvent;
  std::function<void(const StatusReport&)> OnStatus;
  std::function<void(const Error&)> OnDown;  // the error that ended a live link
  // Receives the client's log lines; none drops them.
  std::function<void(const std::string&)> Logf;
  // Connects to the port (none: a plain TCP connection within 3 s).
  DialFunc Dial;
  // Tells whether the port may get the token: who holds it (none: anyone). A refusal is
  // a failure like any other, retried; no HELLO is sent.
  std::function<Status(int port)> CheckPort;
  // Zero or negative members take the defaults.
  Timings timings;
};

enum class Phase { kConnecting, kLive, kRetrying, kStopped };
std::string_view PhaseName(Phase p);  // "connecting", "live", "retrying", "stopped"

struct State {
  Phase phase = Phase::kConnecting;
  util::SysTime Since;             // when the phase was entered
  std::string Addr;                // "127.0.0.1:<port>" of the last connection
  std::string LastError;           // the last failure; cleared when a link becomes live
  bool Busy = false;               // the last failure was ERROR 3
  int64_t Connects = 0;            // links that became live
  double RTTMs = 0;                // the last round trip, microsecond resolution
  std::optional<Welcome> welcome;  // the last WELCOME, kept after the link drops
};
OrderedJson ToJson(const State& s);

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Starts the client's thread, or returns util::ThreadStartError().
  static Result<std::shared_ptr<Client>> Start(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  companion::State State() const;
  // Stopped once the client has ended for good (its thread is then finishing).
  std::stop_token Done() const { return done_.get_token(); }
  // Waits until Done or the time passes; true when the client has ended.
  bool WaitDone(Millis limit) const;
  // The fatal failure that stopped it; none when it was halted or still runs.
  std::optional<Error> Err() const;

  // Asks the client to stop; only the first call counts. A live link is ended with END
  // carrying `reason`; a connection being made is closed without one.
  void halt(const std::string& reason);
  // Wakes a client waiting between attempts: it tries again at once with a new quick
  // window. Never blocks; extra nudges are dropped.
  void Nudge();

  // Sends one REQUEST (the arguments, then `id` and `op`) and waits for its RESPONSE,
  // the stop of the client, `ctx` or the request wait. When the link ends first, or the
  // REQUEST cannot be written because the mod has gone, the error carries the link's own
  // reason (the mod's ERROR or END, the end of its stream), not the failed write's.
  Result<Response> Request(std::stop_token ctx, const std::string& op, const OrderedJson& args);
  // Request, then a response with `ok` false becomes an OpError; with `decode`, the whole
  // response object is decoded into the caller's record ("伙伴模组的回复读不懂：…").
  Result<Response> Call(std::stop_token ctx, const std::string& op, const OrderedJson& args,
                        const std::function<Status(const OrderedJson& body)>& decode = nullptr);

 private:
  // One request waiting for its response, or for the reason the link it went out on
  // ended first: a slot of one that is filled once.
  struct Waiter {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Response> reply;
    std::optional<Error> lost;
    bool Answered() const { return reply || lost; }  // REQUIRES: mu held
    void Deliver(Response r) {
      std::lock_guard lock(mu);
      if (!Answered()) reply = std::move(r);
      cv.notify_all();
    }
    void Lose(Error why) {
      std::lock_guard lock(mu);
      if (!Answered()) lost = std::move(why);
      cv.notify_all();
    }
  };
  struct Session {
    bool live = false;
    Error err;
  };
  using Conn = std::shared_ptr<platform::LocalConn>;

  explicit Client(Options options);
  void Run();
  Session RunSession();
  Result<Welcome> Handshake(const Conn& conn, FrameReader& reader, const std::string& token);
  // The life of a live link; nothing when it ended because the client was halted.
  std::optional<Error> Stream(const Conn& conn, FrameReader& reader);
  Error ReadLoop(const Conn& conn, FrameReader& reader);
  void OnResponse(const std::string& payload);
  void NoteUnknown(uint8_t type);
  Status Send(const Conn& conn, uint8_t type, std::string_view payload, Millis limit);
  void SetPhase(Phase p);  // REQUIRES: mu_ held
  void Log(const std::string& line) const;
  enum class Wake { kElapsed, kNudged, kStopped };
  Wake SleepBetweenAttempts(Millis delay);

  const Options opt_;
  std::stop_source stop_;
  std::stop_source connecting_;  // cancels a connect in progress
  std::stop_source done_;
  std::once_flag halted_;

  std::mutex nudge_mu_;
  std::condition_variable_any nudge_cv_;
  bool nudged_ = false;

  std::mutex write_mu_;  // one frame on the wire at a time

  mutable std::mutex mu_;  // everything below
  companion::State state_;
  std::optional<Error> fatal_;
  std::string stop_reason_;
  Conn making_;  // the connection being made or used
  Conn live_;    // set only after the greeting succeeded
  int64_t last_id_ = 0;
  std::map<int64_t, std::shared_ptr<Waiter>> waiters_;
  std::set<uint8_t> unknown_;
};

}  // namespace th::companion
