// The text form of "config.json": keys in the order of `Config`, two-space indent, no
// trailing newline, every field but `source` left out when empty, false or zero.
// Pure functions; used by the settings code and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "util/result.h"

namespace th::app {

std::string EncodeConfig(const Config& cfg);

// Decodes into an empty Config (source and updateRepo empty, unlike the defaults).
// Keys are matched exactly; unknown keys are ignored. A member whose value has the wrong
// type keeps its empty value and its key is added to `bad_fields` (when given); only
// text that is not JSON, or not an object, fails the decode.
Result<Config> DecodeConfig(std::string_view text, std::vector<std::string>* bad_fields = nullptr);

}  // namespace th::app
