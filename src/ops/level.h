// Level: the access level of an operation, and Source/Caller: who runs it.
//
// A level is written as its letter ("R", "W", "D", "H"; "?" for any other value) and never
// read back from text. Sources are the eight caller texts; Human() and AI() split them
// into those that may decide proposals and those whose arguments lose the human-only
// parameters ("schedule" is neither). Plain values, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace th::ops {

enum class Level : int {
  R = 1,  // read: changes nothing; never logged
  W = 2,  // write
  D = 3,  // dangerous write: confirming a proposal needs a second acknowledgement
  H = 4,  // human-only: AI, in-game and automatic callers never reach it
};

// "R", "W", "D", "H", or "?".
std::string String(Level l);
void to_json(Json& j, const Level& l);
void to_json(OrderedJson& j, const Level& l);

using Source = std::string;

inline constexpr std::string_view kSourceUI = "ui";
inline constexpr std::string_view kSourceAPI = "api";
inline constexpr std::string_view kSourceLAN = "lan";
inline constexpr std::string_view kSourceSchedule = "schedule";
inline constexpr std::string_view kSourceAssistant = "assistant";
inline constexpr std::string_view kSourceMCP = "mcp";
inline constexpr std::string_view kSourceGameChat = "gamechat";
inline constexpr std::string_view kSourceCompanion = "companion";

// "ui", "api", "lan": the only sources that may confirm or reject proposals.
bool Human(std::string_view src);
// "assistant", "mcp", "gamechat", "companion": their arguments lose human-only members.
bool AI(std::string_view src);

// Who runs an operation; passed by value into every call.
struct Caller {
  ops::Source Source;   // "src"
  std::string Actor;    // "actor", left out when empty
  std::string Session;  // "session", left out when empty
  bool Local = false;   // the request comes from this computer; never written
};

void to_json(OrderedJson& j, const Caller& c);

}  // namespace th::ops
