// The key and value of one .properties line, shared by the readers of mods' and game
// servers' properties files (which differ in how they unescape, not in how they split).
#pragma once

#include <string_view>
#include <utility>

namespace th::util {

// Splits a logical line (leading blanks gone) into its raw key and raw value: the key
// ends at the first blank, "=" or ":" not escaped by a backslash; blanks, then one "="
// or ":" after a blank, then blanks again separate it from the value.
std::pair<std::string_view, std::string_view> SplitPropsKV(std::string_view line);

}  // namespace th::util
