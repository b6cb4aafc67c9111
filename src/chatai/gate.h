// The command gate: whether a game command the AI wants to run for a player may reach the
// server console, and the only form in which it is sent.
//
// `CheckCommand` is a pure function of the command text, the asking player, the players
// online and the command templates the owner opened. It answers with the normalised
// command (one line of printable ASCII without "@", headed by the word of an opened
// template, acting on the asking player only) or with a refusal: one Chinese sentence
// meant to be passed on to the player. Nothing outside the ten templates is accepted,
// and 80 command heads are refused before the templates are looked at. Any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::chatai {

inline constexpr size_t kMaxCommandChars = 200;

// The normalised command, or the refusal. `enabled` holds the opened template ids.
Result<std::string> CheckCommand(std::string_view text, const std::string& player,
                                 const std::vector<std::string>& online,
                                 const std::set<std::string>& enabled);

// The context of one check.
struct cmdCtx {
  std::string self;                           // the asking player as his chat line names him
  std::map<std::string, std::string> online;  // lower-case name -> name as the server lists it
  std::set<std::string> enabled;

  bool isSelf(std::string_view name) const;
  // The online player of that name (letter case ignored), as the server lists him.
  std::optional<std::string> player(std::string_view name) const;
  // The arguments without a leading own name; a refusal when they begin with another
  // online player.
  Result<std::vector<std::string>> target(std::vector<std::string> args,
                                          std::string_view label) const;
};
cmdCtx newCmdCtx(const std::string& player, const std::vector<std::string>& online,
                 const std::set<std::string>& enabled);

Result<std::string> checkCommand(std::string_view text, const cmdCtx& c);

// Whether the lower-cased word is one of the choices.
bool oneOf(std::string_view word, std::initializer_list<std::string_view> choices);
// A whole number from 1 to `max`, in plain decimal; else the refusal naming `label`.
Result<std::string> num(std::string_view text, int64_t max, std::string_view label);
// Exactly three coordinates, local ("^") ones not mixed with others.
bool coords(const std::vector<std::string>& args);

// The 80 command heads the AI may never run.
const std::set<std::string, std::less<>>& neverAllowed();

}  // namespace th::chatai
