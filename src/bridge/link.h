// The audio link of one broadcast to the voice-bridge mod inside a running game server.
//
// A Client connects to 127.0.0.1 at the port of the server's duravuravad.properties
// (re-read before every attempt), greets the mod with the file's token, then streams the
// blocks handed to Send as PCM frames while pinging every second and keeping the mod's
// counters. It reconnects by itself and gives up only on a fatal failure (another
// protocol, a WELCOME of another audio format, ERROR 2 or 4), when the mod stays busy
// with another broadcaster beyond BusyWait before it was ever live, or when failures have
// lasted beyond Grace (a live link once made is retried until Stop, except for an
// unusable configuration or a refusal by the mod). Err() then says why; Done() fires
// when its thread has ended.
//
//   auto link = bridge::Client::Start({.Dir = server_dir, .Name = "Tarnhold：整机声音"});
//   link->Send(frame.Samples);          // from the pump; never waits
//   link->Stop("房主停止了共享");        // END with that reason, then waits for the end
//
// Threads: the client's own thread makes each attempt and writes to the connection; a
// reader thread per live connection reads it. Send, State, Err, Done and Stop may be
// called from any thread; Send only reads the phase from an atomic cell and touches the
// short queue lock. No lock is held across input or output. The token never reaches a
// log line or the State.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bridge/frames.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::platform {
class LocalConn;
}

namespace th::bridge {

using Millis = std::chrono::milliseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using Conn = std::shared_ptr<platform::LocalConn>;
// Connects to 127.0.0.1 at `port`; a stop of `stop` breaks a connect in progress.
using DialFunc = std::function<Result<Conn>(int port, std::stop_token stop)>;

struct Options {
  std::filesystem::path Dir;  // the game server's folder
  std::string Name;           // the client name sent in HELLO
  SteadyTime NotBefore{};     // no attempt starts earlier; the epoch means at once
  Millis Grace{10000};
  Millis BusyWait{8000};
  Millis RetryDelay{1500};
  std::function<void(const std::string& line)> Logf;  // none: lines are dropped
  // Tells whether the port may get the token: who holds it (none: anyone). A refusal is
  // a failure like any other, retried; no HELLO is sent.
  std::function<Status(int port)> CheckPort;
  // Settings callers normally leave alone. Zero or negative durations take defaults.
  DialFunc dial;  // default: a TCP connect within 3 s
  Millis pingEvery{1000};
  Millis readIdle{5000};
  Millis writeIdle{2000};
};

// Phases: "connecting", "live", "retrying", "stopped".
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kLive = "live";
inline constexpr std::string_view kRetrying = "retrying";
inline constexpr std::string_view kStopped = "stopped";

struct State {
  std::string Phase{kConnecting};
  util::SysTime Since;     // the last change of phase
  std::string Addr;        // "127.0.0.1:<port>" of the current or last attempt
  std::string ModVersion;  // from WELCOME
  std::optional<LinkStatus> Status;
  double RTTMs = 0;       // the last round trip, microsecond resolution
  uint64_t Sent = 0;      // PCM frames written over the client's life
  uint64_t Dropped = 0;   // blocks lost once the link had been live
  int64_t Connects = 0;   // handshakes that succeeded
  std::string LastError;  // never cleared
  bool Busy = false;      // the last attempt met another broadcaster
};
OrderedJson ToJson(const State& s);

class Client {
 public:
  // Starts the link's thread; never fails (trouble shows in State and Err). When the
  // system starts no thread, the client has given up with that failure at once.
  static std::unique_ptr<Client> Start(Options options);
  // Stops the link (with an empty reason) and waits for its threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one block of 16-bit samples (copied) while the link is live; the oldest of
  // 10 waiting blocks is dropped to make room. False when the block was not queued.
  bool Send(std::span<const int16_t> samples);
  bridge::State State() const;
  // The failure the link gave up with; none while it runs and after Stop.
  std::optional<Error> Err() const;
  // Stopped when the link's thread has ended.
  std::stop_token Done() const { return done_.get_token(); }
  // Ends the link; a live connection gets END with `reason`. Any thread, any number of
  // times; every call returns once the link's threads have ended.
  void Stop(const std::string& reason);

  // Blocks offered before the link was ever live: counted, never shown as drops.
  uint64_t EarlyDrops() const { return early_.load(); }

 private:
  struct Attempt {
    bool live = false;
    Error err;
  };

  explicit Client(Options options);
  void run();
  Attempt session();
  Result<Welcome> handshake(const Conn& conn, const std::string& token);
  // Starts the reading side of `conn`, which leaves its ending in reader_result_.
  Result<std::thread> startReader(const Conn& conn);
  // The writing side of a live connection; closes it and joins its `reader` on leaving.
  // None when it ended by Stop.
  std::optional<Error> stream(const Conn& conn, std::thread reader);
  // Why the stream ended when a write to the mod failed with `write_err`.
  Error afterWriteFailure(const Error& write_err);
  Error readLoop(const Conn& conn);
  void giveUp(const Error& err);
  void setPhase(std::string_view phase, const std::string& error);
  void addDropped(uint64_t n);
  bool sleep(Millis d);
  void drop(bool count);
  void log(const std::string& line) const;

  const Options opt_;
  std::stop_source stop_;
  std::stop_source dialing_;  // cancels a connect in progress
  std::stop_source done_;
  std::once_flag stopping_;
  std::atomic<bool> live_{false};  // the phase is "live", for Send
  std::atomic<bool> ever_live_{false};
  std::atomic<uint64_t> early_{0};

  // The hand-over of audio and the reader's ending, both waited for by the stream.
  std::mutex queue_mu_;
  std::condition_variable_any queue_cv_;
  std::deque<std::vector<int16_t>> queue_;
  std::optional<Error> reader_result_;

  mutable std::mutex mu_;  // everything below
  bridge::State state_;
  std::optional<Error> final_;
  std::string stop_reason_;
  Conn making_;  // the connection being dialled or greeted

  std::thread thread_;  // last: started when everything above exists
};

}  // namespace th::bridge
