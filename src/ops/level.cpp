/*
 * Turns levels and callers into text and JSON, and sorts source names into a human group and an AI
 * group; "schedule" belongs to neither group.
 */
#include "ops/level.h"

namespace th::ops {

std::string String(Level l) {
  switch (l) {
    case Level::R:
      return "R";
    case Level::W:
      return "W";
    case Level::D:
      return "D";
    case Level::H:
      return "H";
  }
  // Reached only for a value outside the four enumerators, such as static_cast<Level>(0).
  return "?";
}

void to_json(Json& j, const Level& l) { j = String(l); }
void to_json(OrderedJson& j, const Level& l) { j = String(l); }

bool Human(std::string_view src) {
  return src == kSourceUI || src == kSourceAPI || src == kSourceLAN;
}

bool AI(std::string_view src) {
  return src == kSourceAssistant || src == kSourceMCP || src == kSourceGameChat ||
         src == kSourceCompanion;
}

// The object is built with members in the order src, actor, session, and empty actor or session
// values are left out.
void to_json(OrderedJson& j, const Caller& c) {
  j = OrderedJson::object();
  j["src"] = c.Source;
  if (!c.Actor.empty()) j["actor"] = c.Actor;
  if (!c.Session.empty()) j["session"] = c.Session;
}

}  // namespace th::ops
