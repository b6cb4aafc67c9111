// Adopting a server folder that already exists: the request, and the pieces of the
// adoption that need no manager. The Manager methods (ScanAdopt, AdoptAsync and their
// checks) are declared in manager.h under "Adoption".
//
// An adoption leaves the folder where it is and touches only the program's own control
// files; a start script or JVM argument file it did not write is first copied aside
// once, and every file it may write is snapshotted first so that a failure puts each
// back byte for byte. Pure helpers; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::inst {

// The user's confirmed choices (JSON keys of the adopt operation in the comments).
struct AdoptReq {
  std::string Dir;           // "dir": absolute path of the server folder
  std::string Name;          // "name"
  std::string Core;          // "core": a registered core id
  std::string MC;            // "mc": game version
  std::string Build;         // "build": may be empty
  std::string LaunchTarget;  // "launchTarget": one the scan offered, byte for byte
  int64_t XmxMB = 0;         // "xmxMb": below 512 becomes 2048
  int64_t JavaMajor = 0;     // "javaMajor": 0 chooses by the game version
  std::string JavaPath;      // "javaPath": empty finds or downloads one
  bool EULA = false;         // "eula": accepted in the wizard
};

// The copies of a start script and JVM argument file as they were before adoption.
inline constexpr std::string_view kRunBatBackup = "run.before-tarnhold.bat";
inline constexpr std::string_view kRunShBackup = "run.before-tarnhold.sh";
inline constexpr std::string_view kUserJVMArgsBackup = "user_jvm_args.before-tarnhold.txt";

// The largest file a snapshot keeps (bigger ones stop the adoption).
inline constexpr int64_t kSnapshotCap = 4 * 1024 * 1024;

// Why the chosen folder (canonical) may not be adopted beside a listed server's
// canonical folder: the same folder, inside it, or holding it. Ok when neither.
Status overlapErr(const std::string& chosen, const std::string& server, std::string_view name);

// Keeps the named files of `dir` as they are now and returns the function that puts
// them back (a file that did not exist is deleted again; errors are ignored). Stops
// with an error, before anything is written, on a file that is a folder, not a regular
// file, larger than kSnapshotCap, or cannot be examined or read. Only "does not exist"
// counts as absent.
Result<std::function<void()>> snapshotFiles(const std::string& dir,
                                            const std::vector<std::string>& names);

// The folder-relative file a launch target starts: the path of "args:" (with this
// platform's separators) or the jar of "jar:"; any other text unchanged.
std::string launchFile(std::string_view target);

// Copies `name` in `dir` to `backup` byte for byte unless `backup` already exists
// (then false and no error). True when a copy was made; the error of a missing or
// unreadable source or of the write.
Result<bool> backupOnce(const std::string& dir, std::string_view name, std::string_view backup);

// Whether a "user_jvm_args.txt" was written by this program (or its earlier name).
bool isOurJVMArgs(std::string_view bytes);

}  // namespace th::inst
