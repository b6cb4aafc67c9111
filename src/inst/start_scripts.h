// What a server folder says about how it is started: the argument files the Forge and
// NeoForge installers leave under "libraries" (each installed version is a launch
// candidate), the start scripts (which launch targets and heaps they name, whether
// they pass other JVM options) and "user_jvm_args.txt" in Java's argument-file syntax.
//
// Only reads, each file bounded (scripts 256 KiB, at most 30 of them; argument files
// 1 MiB). Nothing here fails: a missing or odd file contributes nothing. Stateless;
// any thread may call these.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "inst/server_jar.h"

namespace th::inst {

inline constexpr int kMaxScripts = 30;
inline constexpr int64_t kScriptCap = 256 * 1024;
inline constexpr int64_t kArgFileCap = 1024 * 1024;
inline constexpr int64_t kUserJVMArgsCap = 256 * 1024;
inline constexpr int kMaxUserJVMArgs = 100;

// The installed NeoForge versions (newest build first, base ranks 50, 49 ... 46), then
// the Forge ones, each "args:" plus its folder-relative "win_args.txt" path.
std::vector<adoptCand> scanArgsTargets(const std::string& dir);

// What the start scripts of a folder say. Targets are lower-cased launch targets.
struct scriptHints {
  std::set<std::string> named;             // targets some script line names
  std::map<std::string, int64_t> heap_of;  // heap (MiB) of the first line naming it with one
  int64_t default_heap = 0;                // heap of the first line that set one at all
  bool other_options = false;              // a line passes JVM options besides the heap

  // The heap recorded for the lower-cased `target` when above 0, else default_heap.
  int64_t xmxFor(std::string_view target) const;
};

// The hints of the folder's Windows scripts (.bat .cmd .ps1) when any was read, else of
// its shell scripts (.sh). The program's own "run.bat" and "run.sh" count as unread.
scriptHints scanScripts(const std::string& dir);

// A comment line of a script (already trimmed): "::", "#", "rem" (one leading "@" and
// letter case ignored).
bool isScriptComment(std::string_view line);

// The last heap flag "-Xmx<n><k|m|g>" in `text` with a value of 512 to 1048576 MiB; 0
// when there is none.
int64_t xmxOf(std::string_view text);

// "user_jvm_args.txt": the heap it sets (0 when none), the arguments that can be
// carried into the program's own list (no heap flags, no blank or tab inside, at most
// kMaxUserJVMArgs) and how many arguments hold a blank or a tab.
struct UserJVMArgs {
  int64_t heap = 0;
  std::vector<std::string> args;
  int spaced = 0;
};
UserJVMArgs readUserJVMArgs(const std::string& path);

// One line of a Java argument file as tokens: blanks and tabs separate, single or
// double quotes group (a backslash escapes the quote or a backslash inside them), "#"
// outside a token starts a comment. Invalid UTF-8 becomes U+FFFD.
std::vector<std::string> argfileTokens(std::string_view line);

}  // namespace th::inst
