// The quick test of whether a line is its own JSON string body.
#pragma once

#include <string_view>

namespace th::util {

// Whether the JSON string of `line` is the line between quotes: no quote, backslash or
// control character (below 0x20), and UTF-8 throughout. Most console lines and most
// strings of the program's replies are; they skip the encoder.
bool PlainJSON(std::string_view line);

}  // namespace th::util
