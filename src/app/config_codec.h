// The text form of "config.json": keys in the order of `Config`, two-space indent, no
// trailing newline, every field but `source` left out when empty, false or zero.
// Pure functions; used by the settings code and its tests.
#pragma once

#include <string>
#include <string_view>

#include "app/config.h"
#include "util/result.h"

namespace th::app {

std::string EncodeConfig(const Config& cfg);

// Decodes into an empty Config (source and updateRepo empty, unlike the defaults).
// Keys are matched exactly; unknown keys are ignored; a value of the wrong type fails
// the whole decode.
Result<Config> DecodeConfig(std::string_view text);

}  // namespace th::app
