// Version ranges of the companion's manifest: how a mod or loader version is compared
// with the range a jar asks for ("[21.1,)", "[1.21.1-1.4.0,1.21.1-1.5)", a bare minimum
// such as "47", or several intervals side by side).
//
// These rules are stricter than the mod cart's (modcart/ranges.h) and must stay apart:
// here "-" and "+" split fields like ".", so a pre-release or build suffix counts as a
// further field (1.0-beta is above 1.0, which the PlayerEngine ranges rely on:
// 1.21.1-1.5.0 lies above 1.21.1-1.5), "01" is above "1", and an interval that cannot
// be read matches nothing instead of everything. Pure functions; any thread.
#pragma once

#include <string_view>
#include <utility>

namespace th::companion {

// -1, 0 or 1.
int CompareVersion(std::string_view a, std::string_view b);
// Whether `version` satisfies `range`: empty or "*" admits every version, a text without
// brackets is a minimum, else any of its bracketed intervals must hold.
bool InRange(std::string_view version, std::string_view range);
// (inside, usable) for one bracketed interval such as "[1.0,2.0)" or "[1.5]".
std::pair<bool, bool> inInterval(std::string_view version, std::string_view interval);

}  // namespace th::companion
