// Which files and folders of a server folder belong to the application rather than to
// the game server (importers, exporters and the mod cart leave them out or remove
// them), and the rules for the world folder name ("level-name") that other parts use
// to find a server's worlds safely. Stateless; any thread may call these.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace th::inst {

// Compared in lower case, only at the top of the server folder.
inline constexpr std::array<std::string_view, 10> controlFiles = {
    "instance.json",           "instance.json.tmp", "instance.json.bak",  "run.bat",
    "run.before-tarnhold.bat", "user_jvm_args.txt", "log4j2_112-116.xml", "gameai.json",
    "gameai-state.json",       "run.sh"};
inline constexpr std::array<std::string_view, 4> controlPrefixes = {
    "config/tarnhold/", ".tarnhold/", "logs/", "crash-reports/"};

// Whether a folder-relative path (either separator, any letter case) is a control file
// or lies in a control folder.
bool IsControlFile(std::string_view rel);

// Deletes the control files and folders of a freshly unpacked server folder; errors are
// ignored. Links are removed, never followed.
void ScrubControlFiles(const std::filesystem::path& dir);

// Whether a "level-name" stays a relative path inside the server folder that every
// platform the folder may move to accepts (no device names, no "..", no drive).
bool SafeLevelName(std::string_view name);
// The safe, trimmed "level-name" of the folder's "server.properties", else "world".
std::string LevelName(const std::filesystem::path& dir);
// The "level-name" as both readers see it and whether it is safe: an ambiguous value
// comes back with "（这一项在文件里的写法有歧义）" and false; an unreadable file or an
// empty value gives ("", true).
std::pair<std::string, bool> CheckLevelName(const std::filesystem::path& dir);

}  // namespace th::inst
