// The server log-line parser: turns one console line of a game server into a Line (the
// head's time, thread, level and logger, the message, and whether the line is a join, a
// leave, a chat message or the application's own echo), plus the player-name rule and the
// cleaner that strips terminal escape sequences and colour codes.
//
// It knows three head layouts: Forge/NeoForge ("[12:00:01] [Server thread/INFO]
// [minecraft/DedicatedServer]: msg"), vanilla ("[12:00:01] [Server thread/INFO]: msg") and
// Paper ("[12:00:01 INFO]: msg").
//
// Threads: the patterns are compiled once and only read afterwards; every function may run
// on any number of threads at once. The parser never fails.
#pragma once

#include <string>
#include <string_view>

namespace th::mclog {

// What a line means for the application (Line::Kind).
inline constexpr int kKindNone = 0;
inline constexpr int kKindJoin = 1;
inline constexpr int kKindLeave = 2;
inline constexpr int kKindChat = 3;
inline constexpr int kKindEcho = 4;  // "> command" or a "[Tarnhold]" line

struct Line {
  std::string Raw;     // the whole line after cleaning (always set)
  std::string Format;  // "forge", "vanilla", "paper", or "" when no head matched
  std::string Time;    // "hh:mm:ss" as printed
  std::string Thread;  // empty for the Paper layout
  std::string Level;   // "INFO", "WARN", ...
  std::string Logger;  // Forge layout only
  std::string Msg;     // the message after the head
  int Kind = kKindNone;
  std::string Player;      // kinds 1, 2 and 3
  std::string Text;        // kind 3: the chat message
  bool NotSecure = false;  // kind 3: the line carried "[Not Secure] "
};

// Parses one console line. `loose_names` accepts any 1 to 16 characters other than white
// space, "<" and ">" as a chat sender; `any_thread` accepts chat printed by any thread.
Line ParseWith(std::string_view line, bool loose_names, bool any_thread);
// ParseWith with both relaxations off.
Line Parse(std::string_view line);
// The text without terminal escape sequences and without colour codes ("§" and the
// character after it).
std::string Clean(std::string_view text);
// False only when Parse(line) is surely neither a join nor a leave: a test on the fixed
// texts of those rules, far cheaper than the parse, for callers that want only them.
bool MayBePlayerEvent(std::string_view line);
// MayBePlayerEvent for a line known to hold no escape and no byte from 0x80 on.
bool MayBePlayerEventPlain(std::string_view line);
// True for 1 to 16 characters, each an ASCII letter, digit or "_".
bool ValidName(std::string_view name);

namespace detail {
// ParseWith without the pre-checks that spare RE2 the lines a rule cannot match: every
// pattern is tried. For the test that both give the same results.
Line ParseEveryRule(std::string_view line, bool loose_names, bool any_thread);
}  // namespace detail

}  // namespace th::mclog
