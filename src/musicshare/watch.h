// The voice-chat watch of one running server: it reads the console lines of the current
// run and remembers what Simple Voice Chat (SVC) said there: whether the voice-bridge
// mod registered with it, whether it loaded its plugins, the voice port it announced,
// who is connected to voice chat and who was refused for a version mismatch.
//
// The service makes one watch per running server (startWatch) and ends it when the
// server stops or starts again (stopWatch). A watch replays the console's buffered
// lines after the newest start marker, then follows the later lines on a thread of its
// own until it is ended.
//
// Threads: handle runs on the watch's thread (and on the maker's before the watch is
// shared); facts and players may be called from any thread. Destroying a watch ends it
// and waits for its thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "procutil/console.h"
#include "util/json.h"
#include "util/result.h"

namespace th::musicshare {

// A player SVC refused: the voice-chat protocol versions of the client and the server.
struct IncompatView {
  std::string name;
  int client = 0;
  int server = 0;
};
OrderedJson ToJson(const IncompatView& v);

// Who of the online players hears the music. Every list is present, empty or not.
struct PlayersView {
  bool known = false;  // the lists rest on the whole output of the current run
  std::vector<std::string> voice;
  std::vector<std::string> excluded;
  std::vector<std::string> noVoice;
  std::vector<IncompatView> incompatible;
};
OrderedJson ToJson(const PlayersView& v);

// What the watch has seen so far, read under its lock.
struct WatchFacts {
  bool full = false;
  bool pluginsLoaded = false;
  bool bridgeLoaded = false;
  int voicePort = 0;
};

class voiceWatch {
 public:
  voiceWatch() = default;
  ~voiceWatch();
  voiceWatch(const voiceWatch&) = delete;
  voiceWatch& operator=(const voiceWatch&) = delete;

  // Applies the buffered lines after the newest start marker, oldest first (every line
  // when there is no marker), and sets `full` when a marker was found.
  void replay(const procutil::Chunks& backlog);
  // Starts the thread that applies every line of `queue` until the watch ends, then
  // calls `cancel`. Call once, after replay. When no thread can be started, `cancel` is
  // called at once and ThreadStartError() returned.
  Status follow(std::shared_ptr<procutil::LineQueue> queue, std::function<void()> cancel);
  // Ends the watch: its thread stops reading and ends the subscription. Harmless when
  // repeated or when follow was never called.
  void end() { stop_.request_stop(); }

  // Applies one console line.
  void handle(std::string_view line);
  WatchFacts facts() const;

  // Sorts `online` (ascending) into the four lists; `exclude` names compare without
  // letter case. `w` may be null: then nothing is known and every player has no voice.
  friend PlayersView players(const voiceWatch* w, const std::vector<std::string>& online,
                             const std::vector<std::string>& exclude);

 private:
  mutable std::mutex mu_;  // the fields below
  WatchFacts facts_;
  std::set<std::string> voice_;
  std::map<std::string, IncompatView> incompatible_;

  std::stop_source stop_;
  std::thread thread_;
};

PlayersView players(const voiceWatch* w, const std::vector<std::string>& online,
                    const std::vector<std::string>& exclude);

// Whether `line` is the line the instance manager writes when it starts a server.
bool isStartMarker(std::string_view line);

// The service's record keeps each server's watch under this name.
struct watch final : voiceWatch {};

class Service;

// The watch of a server: with `restart` clear the existing one, else (or when there is
// none) a fresh one over the server's console. None when the console cannot be had.
std::shared_ptr<watch> startWatch(Service& s, const std::string& inst, bool restart);
// Ends the server's watch, if any.
void stopWatch(Service& s, const std::string& inst);

}  // namespace th::musicshare
