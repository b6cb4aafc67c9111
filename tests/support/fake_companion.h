// FakeCompanion: the companion mod's control port, for tests of the link.
//
// Like the mod it follows <dir>/config/tarnhold/companion.properties (read the way the
// game's Java reads it, every `poll`): it listens on 127.0.0.1 at the file's port while
// `enabled` is true and moves when the port changes. It holds one control connection at
// a time (another greeting gets ERROR 3), answers HELLO (ERROR 1 for a wrong token, 2 for
// another protocol), PING and the ten operations (status, collect, follow, goto, attack,
// give, stop, say, spawn, despawn), ends the tasks it starts when the script says so,
// and lets the test send events, status, END and any frame. A script makes it misbehave: a bad
// WELCOME, ERROR codes, silence, frames of an unknown type, late responses, a new session. Every
// frame in both directions is recorded (and written to `log_path` when one is given).
//
// Thread-safe; each connection has a thread of its own. Destroying it closes everything
// and joins its threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/json.h"

namespace th::testsupport {

struct FakeScript {
  int hello_error = 0;  // answer HELLO with ERROR of this code (0: greet)
  std::string hello_error_msg;
  bool silent_hello = false;                // never answer HELLO
  std::optional<std::string> expect_token;  // the token HELLO must carry (none: the file's)
  int welcome_version = 1;
  std::optional<std::string> welcome_payload;   // sent as the whole WELCOME payload
  OrderedJson welcome = OrderedJson::object();  // members put over the default WELCOME
  std::string session = "s1";
  bool answer_pings = true;            // false: no PONG and nothing else after the greeting
  bool unknown_after_welcome = false;  // a frame of type 99 right after WELCOME
  std::chrono::milliseconds response_delay{0};
  bool hold_responses = false;                   // requests are answered only by ReleaseResponses()
  std::map<std::string, std::string> op_errors;  // op → error code of its response
  // The tasks that actions start end by themselves after this long (none: never), with
  // this result word; with `finish_first` the end is sent before the action's RESPONSE
  // (which then waits that long).
  std::optional<std::chrono::milliseconds> task_after;
  std::string task_result = "done";
  bool finish_first = false;
  // Tell each spawn and despawn afterwards as the mod does: "spawned" with the new
  // companion's info, "removed" for each companion taken away.
  bool announce = false;
};

// The script of the fakecompanion program, from <dir>/fakecompanion.properties:
// "companion.<id>=<name>,<owner>" adds a companion to the greeting, "taskSeconds",
// "taskResult" and "finishFirst" set the task ending, "announce=true" the spawn and
// despawn events. A missing file is an empty script.
FakeScript ScriptFromProperties(const std::filesystem::path& file);

struct FakeFrame {
  bool in = false;  // received from the program
  uint8_t type = 0;
  std::string payload;
  std::chrono::steady_clock::time_point at;
  int conn = 0;  // the connection's number, from 1
};

class FakeCompanion {
 public:
  struct Options {
    std::chrono::milliseconds poll{50};
    std::filesystem::path log_path;  // none: frames are only kept in memory
  };
  explicit FakeCompanion(std::filesystem::path server_dir);
  FakeCompanion(std::filesystem::path server_dir, Options options);
  ~FakeCompanion();
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;

  void SetScript(FakeScript script);
  void EditScript(const std::function<void(FakeScript&)>& change);

  // The port it listens on now; 0 while it does not.
  int Port() const;
  // Connections accepted so far, and greetings answered with WELCOME.
  int Accepted() const;
  int Welcomed() const;
  bool HasControl() const;  // a greeted connection is open

  // Frames to the control connection; false without one.
  bool Send(uint8_t type, const std::string& payload);
  bool SendEvent(const OrderedJson& event);
  bool SendStatus(const OrderedJson& status);
  bool End(const std::string& reason);  // END, then the connection is closed
  void Drop();                          // closes the control connection without a word
  // Answers the requests held by `hold_responses`, in order; how many there were.
  int ReleaseResponses();

  std::vector<FakeFrame> Frames() const;
  // Received frames of one type, in order.
  std::vector<FakeFrame> Received(uint8_t type) const;

 private:
  struct Conn;
  void Listen();
  void Serve(std::shared_ptr<Conn> c);
  void Answer(const std::shared_ptr<Conn>& c, const std::string& payload);
  void SendFinish(const std::shared_ptr<Conn>& c, const OrderedJson& task, const FakeScript& s);
  bool Write(const std::shared_ptr<Conn>& c, uint8_t type, const std::string& payload);
  void Record(bool in, int conn, uint8_t type, const std::string& payload);
  void Reconfigure();
  void Sleep(std::chrono::milliseconds d);  // ends early when the fake closes
  void CloseListener();

  const std::filesystem::path dir_;
  const Options opt_;
  const std::chrono::steady_clock::time_point born_;

  mutable std::mutex mu_;
  FakeScript script_;
  std::vector<FakeFrame> frames_;
  std::shared_ptr<Conn> control_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> held_;  // hold_responses
  int listen_fd_ = -1;
  int port_ = 0;
  std::string token_;
  int accepted_ = 0;
  int welcomed_ = 0;
  int64_t next_companion_ = 1;
  int64_t next_task_ = 100;

  std::atomic<bool> stop_{false};
  std::thread listener_;
};

}  // namespace th::testsupport
