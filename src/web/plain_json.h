// The quick test of whether a line is its own JSON string body.
#pragma once

#include <string_view>

namespace th::web {

// Whether the JSON string of `line` is the line between quotes: no quote, backslash or
// control character (below 0x20), and UTF-8 throughout. Most console lines are; they skip
// the encoder.
bool PlainJSON(std::string_view line);

}  // namespace th::web
