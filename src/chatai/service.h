// The in-game chat AI service: it watches the console output of every server, finds
// the chat lines in which a player addresses the AI, and decides for each whether the
// AI answers it, whether the player gets help, the quota or a hint about the syntax, or
// whether it is refused (cooldown, daily limits, token budget, a full queue, asking too
// fast). Everything it says in the game goes out as `tellraw` commands through the
// backend.
//
// One service exists per process (made by the catalog) and lives for the whole process.
// It keeps one room per server, made on first use: the server's settings and recognition
// rules, its persisted state, the rate limits, an inbox of at most 64 recognised
// questions and a queue of at most 3 accepted ones, each served by a thread of its own.
// Questions of one server are handled one at a time; servers work in parallel.
//
// Threads: `OnLines` is the instance manager's line hook and runs on each server's output
// thread; it never waits on a queue or on the backend's commands (a full inbox drops the
// question). The other methods may be called from any thread. The service's lock over
// its rooms is never held while a room lock is taken; a room's file lock is taken before
// its room lock, and no file is written under the room lock. Destroying the service
// stops and joins the room threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chatai/companions.h"
#include "chatai/recognize.h"
#include "chatai/settings.h"
#include "util/clock.h"
#include "util/result.h"

namespace th::ai {
class Service;
}
namespace th::assistant {
struct Redactor;
}
namespace th::ops {
class Registry;
}

namespace th::chatai {

struct capture;
struct Record;
struct View;
struct TestResult;

// The facts of a server that the chat AI needs.
struct Info {
  std::string Core;
  std::string MC;  // game version
  std::string Status;
  util::SysTime Started{};  // the last start; the clock's epoch before any
  bool Proxy = false;       // the core is a proxy
};

struct Players {
  std::vector<std::string> Online, Whitelist, Ops;
  bool WhitelistOn = false;
  bool OnlineMode = true;  // server.properties' online-mode is not "false"
};

// Access to the server instances; the catalog implements it over the instance manager.
// Called from the line hook and the room threads, so every method must be quick except
// Send, which may wait for the server's input.
class Backend {
 public:
  virtual ~Backend() = default;
  // The server folder, or the lookup error.
  virtual Result<std::string> Dir(const std::string& inst) = 0;
  virtual Result<chatai::Info> Info(const std::string& inst) = 0;
  // The players online now; empty for a name that is no server.
  virtual std::vector<std::string> Online(const std::string& inst) = 0;
  virtual Result<chatai::Players> Players(const std::string& inst) = 0;
  // Writes `command` to the running server and `log` into its console in place of the
  // usual echo.
  virtual Status Send(const std::string& inst, const std::string& command,
                      const std::string& log) = 0;
};

// One accepted question, handed to the answering turn.
struct Job {
  std::string player;
  chatai::Ask ask;
  bool authorized = false;  // the player is on the allowed list
  bool exec = false;        // authorized and the ask does not forbid commands
  std::string companion;    // the companion addressed; empty for the AI
  std::string feat;         // the metered feature: "gamechat" or "companion"
  util::SysTime t{};        // when the chat line was read
};

struct Options {
  std::shared_ptr<Backend> backend;                   // required
  std::shared_ptr<ai::Service> ai;                    // required
  ops::Registry* reg = nullptr;                       // the operation log for limits; may be null
  std::shared_ptr<const assistant::Redactor> redact;  // may be null
  const util::Clock* clock = nullptr;  // null: the wall clock; must outlive the service
  // Waits of the answering turn: a command's output (default 2 s), a slow command's
  // (default 5 s) and the whole turn (default 120 s). Zero or less: the default.
  std::chrono::milliseconds cmdWait{0}, slowWait{0}, timeout{0};
  std::shared_ptr<Companions> comps;  // may be null: no companions
  // Runs one accepted question on the room's job thread; empty: the service's own
  // answering turn. Tests put a stand-in here.
  std::function<void(const Job&)> answer;
};

class Service {
 public:
  static std::shared_ptr<Service> New(Options o);
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The line hook: the console output lines of one read of server `inst`, in order.
  void OnLines(const std::string& inst, std::span<const std::string_view> lines);
  // OnLines for one line.
  void OnLine(const std::string& inst, const std::string& line);

  // The live companions of a server; none and not live without a companion service.
  LiveSet companionsLive(const std::string& inst);
  // Tells the player who asked for a task that it ended (privately, in the game) and
  // keeps it in the history; an offline player gets a note in the history instead. Runs
  // on the companion service's notify thread; holds no lock while the game is told.
  void NotifyTask(const Finished& f);

  // Waits until no recognised question is queued or being handled or answered.
  void Drain();

  // The in-game AI page (view.cpp). Each finds the server's room first and returns its
  // lookup error unchanged.
  Result<chatai::Settings> SettingsOf(const std::string& inst);
  Result<chatai::View> ViewOf(const std::string& inst);
  // Applies, saves and installs a change; a failed save leaves the old settings.
  Result<chatai::View> Update(const std::string& inst, const Patch& p);
  // The newest records, newest first; a count outside 1 to 100 means 100.
  Result<std::vector<Record>> History(const std::string& inst, int64_t n);
  // How one console line would be recognised and handled; nothing is sent or saved.
  Result<chatai::TestResult> Test(const std::string& inst, const std::string& line,
                                  const std::optional<Patch>& p);

  struct room;

 private:
  // Waits for a command's output: until `window` has passed, or 300 ms after the last
  // reply line, or the stop.
  void collect(std::stop_token stop, capture& cap, std::chrono::milliseconds window);
  Result<std::shared_ptr<room>> findRoom(const std::string& inst);
  void onLine(const std::string& inst, room& r, std::string_view line);
  util::SysTime now() const { return clock_->Now(); }
  void busyAdd();
  void busyDone();

  const std::shared_ptr<Backend> b_;
  const std::shared_ptr<ai::Service> ai_;
  ops::Registry* const reg_;
  const std::shared_ptr<const assistant::Redactor> redact_;
  const util::Clock* const clock_;
  const std::chrono::milliseconds cmdWait_, slowWait_, timeout_;
  const std::shared_ptr<Companions> comps_;
  const std::function<void(const Job&)> answer_;
  std::stop_source stop_;  // parent of every answering turn

  std::mutex busyMu_;
  std::condition_variable busyCv_;
  int64_t busy_ = 0;

  std::mutex mu_;                                       // guards rooms_
  std::map<std::string, std::shared_ptr<room>> rooms_;  // last member: joined first
};

// Whether a console line may be the server's reply to a command: its own informational
// lines and lines without a log head that are not indented (no chat, join, leave or
// echo line, nothing blank).
bool replyLine(std::string_view line);
// replyLine, and the line is a final answer of a locate command or a command error.
bool slowReplyLine(std::string_view line);

}  // namespace th::chatai
