// Names and texts around uploaded jars: the check of a jar's file name, the cleaning of
// texts read from a jar, the staging bucket of an owner, and the warnings shown when a
// jar does not fit a server's loader.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace re2 {
class RE2;
}

namespace th::modcart {

// Limits of an uploaded jar.
inline constexpr int64_t kMaxUpload = int64_t{256} << 20;  // bytes, inclusive
inline constexpr size_t kMaxNameRunes = 100;
inline constexpr size_t kMaxNameBytes = 200;

// Whether `name` can be a jar's file name in a server folder: a plain, visible, valid
// Windows file name ending in ".jar" (any case), at most 100 characters and 200 bytes,
// and no 8.3 short name. The error (code 400) says what to change.
Status CheckLocalName(std::string_view name);

// Whether `name` ends in ".jar" in any letter case.
bool endsWithJar(std::string_view name);
// Whether `name` cannot be a plain file name in a server folder: empty, a separator, a
// leading dot, a character Windows refuses, or a reserved device name.
bool unusableName(std::string_view name);

// One character a Windows path reads as a separator, a drive, a wildcard or a
// redirection, or a control character: `[\\/:*?"<>|\x00-\x1f]`. Compiled once.
const re2::RE2& badNameChars();
// A Windows 8.3 short name such as ABCDEF~1.JAR, which may name another file there.
const re2::RE2& shortNamePattern();

// `text` without control and format characters and U+FFFD (invalid UTF-8 included),
// trimmed, and cut to at most `most` characters.
std::string cleanText(std::string_view text, size_t most);

// The staging folder name of an owner: "draft" for "", else "i-" and the first 24 hex
// digits of the SHA-256 of the owner key (instance names never appear in paths).
std::string bucket(std::string_view owner);

// Exactly 40 characters, each 0-9 or a-f.
bool validSHA1(std::string_view sha1);

// The display name of a loader or server id ("neoforge" → "NeoForge"); unknown ids as
// they are.
std::string loaderName(std::string_view id);
// "Forge / NeoForge" for "neoforge+forge", else loaderName.
std::string modLoaderName(std::string_view loader);
// Whether the server ids name a mod loader (fabric, forge, neoforge or quilt).
bool isModLoaders(const std::vector<std::string>& ids);
// The server's display name: its loader for a mod server, "Velocity 代理端" style for a
// proxy, else "插件服". REQUIRES: `ids` is not empty.
std::string serverName(const std::vector<std::string>& ids);

// The warning for a jar whose metadata names `loader` ("fabric", "neoforge+forge",
// "plugin", "unknown", ...) on a server with loader ids `ids` and `gameVersion`; empty
// when the jar fits or nothing is known of the server.
std::string LoaderWarn(std::string_view loader, const std::vector<std::string>& ids,
                       std::string_view gameVersion);

}  // namespace th::modcart
