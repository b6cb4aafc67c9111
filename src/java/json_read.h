// Reading the download sources' JSON documents by exact member names: a missing
// member or one of another type reads as empty. Internal to the package.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/json.h"

namespace th::java::internal {

// The member reached through `keys` (objects all the way), or nullptr.
const Json* Member(const Json& doc, std::initializer_list<std::string_view> keys);
// That member's string, or "".
std::string String(const Json& doc, std::initializer_list<std::string_view> keys);
// That member's integer, or 0.
int64_t Int(const Json& doc, std::initializer_list<std::string_view> keys);
// That member's boolean, or false.
bool Bool(const Json& doc, std::initializer_list<std::string_view> keys);

}  // namespace th::java::internal
