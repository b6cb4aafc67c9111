// White space as TrimSpace sees it (ASCII and Unicode), for splitters that must cut
// texts at the same characters. Defined in text.cpp.
#pragma once

#include <cstddef>
#include <string_view>

namespace th::util {

// Whether a white-space character starts at s[i]; its length in *len.
bool IsSpaceAt(std::string_view s, size_t i, size_t* len);

}  // namespace th::util
