// Launch configuration: how an instance's settings become one Java command line, the
// log4j mitigation flags of older game versions and their merge with the user's JVM
// arguments, and the two files written into the server folder for starting by hand:
// "run.bat" (kept in the format of the server folder on every platform) and, for an
// "args:" launch target, "user_jvm_args.txt".
//
// Pure functions of the settings they are given; callers hold the instance lock when
// the settings could change meanwhile.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inst/settings.h"
#include "util/result.h"

namespace th::inst {

inline constexpr std::string_view kNoLookupsFlag = "-Dlog4j2.formatMsgNoLookups=true";
inline constexpr std::string_view kLog4jConfigFlag = "-Dlog4j.configurationFile=log4j2_112-116.xml";
inline constexpr std::string_view kLog4jConfigFile = "log4j2_112-116.xml";

// The cached game-version order: whether `a` is the same as or newer than `b`, or
// nullopt when the order cannot tell (no cached version list, an unlisted id). Never
// goes to the network.
using VersionOrder = std::function<std::optional<bool>(const std::string& a, const std::string& b)>;

// Refuses a "jar:" or "args:" target whose path is absolute or leads out of the server
// folder. Other targets pass (they add nothing to the command line).
Status checkLaunchTarget(std::string_view target);

// The installers' argument files: the one "run.bat" names, and the one Java on this
// platform reads (the installer writes both side by side).
inline constexpr std::string_view kWinArgsFile = "win_args.txt";
inline constexpr std::string_view kUnixArgsFile = "unix_args.txt";

// The arguments after the Java executable when the server in `dir` is started here:
// memory, encodings, ExtraJVM, then the launch target. An "args:" target becomes "@"
// and `argFileFor` of its path. Fails only on a target that checkLaunchTarget refuses.
// ("run.bat" keeps the stored target with backslashes; see runBatText.)
Result<std::vector<std::string>> launchArgs(const Settings& s, const std::filesystem::path& dir);
// An argument file's folder-relative path as Java on this platform opens it: the
// platform's separators, and the installer's kUnixArgsFile in place of a kWinArgsFile
// when it wrote one beside it.
std::string argFileFor(std::string_view rel, const std::filesystem::path& dir);

// The log4j mitigation flags the instance needs. `dir` is the server folder.
std::vector<std::string> log4jFlags(const Settings& s, const std::filesystem::path& dir,
                                    const VersionOrder& order);

// `args` merged with `flags`: an argument that sets a flag's option stays only when it
// is that flag, once; missing flags are appended in their order.
std::vector<std::string> withJVMFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& flags);

// The bytes of "run.bat" (seven CRLF lines).
Result<std::string> runBatText(const Settings& s);
// Writes "user_jvm_args.txt" for an "args:" target (its failure is ignored), then
// "run.bat", each whole (util::WriteFileAtomic); returns the error of the latter (or of
// a refused launch target).
Status writeRunBat(const Settings& s, const std::filesystem::path& dir);
// Whether the bytes of a "run.bat" show that this system (or its earlier name) wrote it.
bool IsOurRunBat(std::string_view bytes);

// Quoting helpers of "run.bat".
char32_t batNoControl(char32_t r);
std::string batQuoteArg(std::string_view arg);
std::string batEscapeTitle(std::string_view title);

}  // namespace th::inst
