// LineDiff: a short, readable line diff of two versions of a text file, for the Diff of
// a Plan, so that a person confirming an AI's change sees exactly which lines change.
// A pure function; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::ops {

// The middle parts are compared line by line only while old × new lines stay within
// this many cells; a larger change is shown as a whole block removed and added.
inline constexpr long long kLineDiffMaxCells = 4'000'000;

// Hunks of changed lines with `context` unchanged lines around them, each headed
// "@@ 第 N 行 @@"; lines are "  text", "- text" or "+ text", joined by LF. Equal texts give
// "". A `max_lines` above 0 cuts the output to that many lines and adds
// "……（还有 N 行没有显示）".
std::string LineDiff(std::string_view old_text, std::string_view new_text, int context,
                     int max_lines);

}  // namespace th::ops
