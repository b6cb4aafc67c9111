// One server's persisted chat AI state (`gameai-state.json` in the server folder):
// today's counters (questions and companion requests per player, the server total and
// the tokens spent), the players seen recently (at most 50) and the newest 100 history
// records of what players asked and were told.
//
// The room of the server keeps the state in memory and writes the whole file after each
// change; these are the plain records, the day roll-over and the file's reader and
// writer. Counters belong to one local calendar day: every reader and writer rolls them
// to the day of its time first. Plain values; not safe for concurrent use (the room's
// lock guards them).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::chatai {

inline constexpr size_t kMaxSeen = 50;
inline constexpr size_t kMaxHistory = 100;
inline constexpr char kStateFile[] = "gameai-state.json";

// What a history record keeps of a question, a reply and a failure: a game chat line is
// at most 256 characters and the in-game answer fits 16 lines, so the owner loses nothing
// they would read, and 100 records stay megabytes below the 16 MiB the reader takes.
inline constexpr size_t kMaxQuestionRunes = 1000;
inline constexpr size_t kMaxReplyRunes = 6000;
inline constexpr size_t kMaxErrRunes = 1000;
// Ends a text a record keeps only in part.
inline constexpr char kRecordCutMark[] = "……（后面太长，没有保存）";

struct Counters {
  std::string day;                           // local date "YYYY-MM-DD"
  std::map<std::string, int64_t> players;    // lower-cased player -> questions today
  std::map<std::string, int64_t> companion;  // lower-cased player -> companion requests today
  int64_t count = 0;                         // all requests accepted today
  int64_t tokens = 0;                        // tokens the answering turns spent today

  // Starts fresh counters when `t` falls on another local date than `day`.
  void roll(util::SysTime t);
};

// A player's key in the counters: the name in ASCII lower case, as game names ignore
// letter case.
std::string playerKey(std::string_view name);

// One command the AI asked for.
struct CmdRecord {
  std::string Command;  // as the model wrote it, at most 220 characters
  std::string Run;      // as sent
  bool OK = false;
  std::string Reason;
  std::string Output;
};

// One companion action.
struct ActionRecord {
  std::string Op;
  std::string Companion;
  std::string Title;
  bool OK = false;
  int64_t Task = 0;
  std::string Reason;
};

// One history entry. Kinds: "ask", "failed", "task", "help", "quota", "nospace",
// "unknown", "misplaced", "cooldown", "limit", "busy", "disabled", "silenced".
struct Record {
  util::SysTime t{};
  std::string player;
  std::string kind;
  std::vector<std::string> opts;
  std::string question;
  std::string reply;  // as shown (for a cut answer the whole answer)
  bool isPrivate = false;
  bool exec = false;
  std::vector<CmdRecord> commands;
  std::string companion;
  std::vector<ActionRecord> actions;
  std::optional<ai::Usage> usage;
  std::map<std::string, double> cost;  // currency -> amount
  bool cut = false;
  std::string err;
  std::string note;
};
// Cuts the question, reply and failure of a record to what the file keeps, each cut one
// ending in kRecordCutMark.
void bound(Record& r);
OrderedJson ToJson(const CmdRecord& c);
OrderedJson ToJson(const ActionRecord& a);
OrderedJson ToJson(const Record& r);

struct State {
  Counters counters;
  std::map<std::string, util::SysTime> seen;  // player -> last seen
  std::vector<Record> history;                // oldest first
};
OrderedJson ToJson(const State& s);

// Notes a player in a seen map: other spellings of the name (letter case ignored) go,
// the name gets `t`, and only the 50 seen last stay.
void see(std::map<std::string, util::SysTime>& seen, const std::string& name, util::SysTime t);
// The names of a seen map, seen last first.
std::vector<std::string> recentNames(const std::map<std::string, util::SysTime>& seen);

// The state of a server folder; never fails (what cannot be read is left out). A file
// too large to read or not a JSON object is moved aside as "gameai-state.json.bad-<time>"
// (util::KeepBadFile), so that the next write does not replace what it held.
State loadState(const std::filesystem::path& dir);
State decodeState(std::string_view text);
// The file's text: two-space indentation and a final line feed.
std::string encodeState(const State& s);

}  // namespace th::chatai
