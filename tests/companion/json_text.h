// J: an ordered JSON value from its text, for the expected values the tests write as JSON.
#pragma once

#include <string_view>

#include "util/json.h"

namespace th::companion::testing {

inline OrderedJson J(std::string_view text) { return *util::ParseOrderedJSON(text); }

}  // namespace th::companion::testing
