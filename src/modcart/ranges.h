// Version ranges as mod jars declare them: Maven intervals of Forge and NeoForge
// ("[47,)", "[1.0,2.0),[3.0,)") and the comparison terms of Fabric and Quilt (">=0.14.21",
// "~1.20.1", "^1.2", "1.20.x", alternatives joined by "||").
//
// The check is lenient: a range that cannot be read counts as satisfied, so that an
// unusual declaration never blocks an install. Where a function returns (in, ok), ok false
// means the text could not be read. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th::modcart {

// Whether the installed `version` satisfies `range` (or the range cannot be read).
bool InRange(std::string_view version, std::string_view range);

// A range of Maven intervals; two intervals side by side form a union.
std::pair<bool, bool> mavenIn(std::string_view version, std::string_view range);
// One interval with its brackets ("[1.0,2.0)", "[1.0]").
std::pair<bool, bool> interval(std::string_view version, std::string_view text);
// All terms of one alternative must hold.
std::pair<bool, bool> semverIn(std::string_view version, const std::vector<std::string>& terms);
// One term: an optional operator (>=, <=, >, <, =, ~, ^) and a version or wildcard.
std::pair<bool, bool> semverTerm(std::string_view version, std::string_view term);

// Whether one dot-separated part of `version` is "x", "X" or "*".
bool hasWildcard(std::string_view version);
// Whether `version` matches a pattern such as "1.20.x".
bool wildcardMatch(std::string_view version, std::string_view pattern);
// Whether the first `n` numeric parts of `a` and `b` are equal (missing parts are 0).
bool samePrefix(std::string_view a, std::string_view b, int n);
// The leading decimal parts of core(version), up to the first part that is no number.
std::vector<int64_t> numParts(std::string_view version);
// `version` trimmed, without build metadata ("+...") and pre-release ("-...").
std::string core(std::string_view version);

// -1, 0 or 1. Parts compare as numbers when both are decimal (equal numbers written
// differently, such as "01" and "1", are equal), else as bytes; a missing part sorts
// below any part (1.0 < 1.0.0); a pre-release sorts below its release (1.0-beta < 1.0);
// build metadata is ignored (1.0+build.7 == 1.0).
int compareVersion(std::string_view a, std::string_view b);

}  // namespace th::modcart
