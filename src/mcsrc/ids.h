// Checks and encodings for the values that end up in URL paths and file names:
// game versions, build ids, loader versions, and file names a service hands us.
//
// A value passes when it is made only of letters, digits, '.', '_', '+' and '-',
// holds no "..", and is not empty; so it can never leave the folder or path
// segment it is put in. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::mcsrc {

// True when `value` is a safe id (see above).
bool SafeID(std::string_view value);

// "游戏版本号不合法: %s" unless SafeID.
Status CheckVersionID(std::string_view version);
// "构建号不合法: %s" unless SafeID. Callers skip this for the empty build id.
Status CheckBuildID(std::string_view build);
// "文件名不合法: %s" unless SafeID.
Status CheckFileName(std::string_view name);

// Percent-encodes `value` as one URL path segment or one query component (every
// byte but letters, digits and "-._~" is encoded).
std::string EscapeSegment(std::string_view value);

// The last element of a slash-separated path ("a/b/c.jar" gives "c.jar").
std::string BaseName(std::string_view path);

}  // namespace th::mcsrc
