// Where frpc lives on this platform and how it is found, unpacked and explained when it
// goes missing.
//
// The frp programs come as archives (a zip on some platforms, a tar.gz here) that hold
// frpc inside a versioned folder; they are unpacked flat into the provider's runtime
// folder. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::tunnel {

// The per-platform facts about frpc.
struct FrpcPlatform {
  // Names looked for first, in order, directly in the runtime folder.
  std::vector<std::string> fixed_names;
  // What a program name ends with ("" where programs have no extension).
  std::string exe_suffix;
  // Name endings that mark a file beside frpc as data, not the program (lower case);
  // used where programs have no extension.
  std::vector<std::string> data_suffixes;
  // The standard frp release archive, with "{}" for the version.
  std::string frp_archive;
  // OpenFrp's archive name at its sources and the cache file it is kept in.
  std::string openfrp_archive;
  std::string openfrp_cache;
  // The name shown in messages ("frpc" or "frpc.exe").
  std::string exe_name;
  // What SakuraFrp's download page calls this platform's build of frpc.
  std::string sakura_build;
  // Whether a found file must also begin like a program of this platform (an ELF
  // header or "#!"), where names alone cannot tell programs from other files.
  bool check_magic = false;
};

// The table of this build's platform.
const FrpcPlatform& ThisPlatform();
// The table of the platform the program was first made for (its names only).
const FrpcPlatform& WindowsPlatform();

// Whether `name` names an frpc program: lower-cased, at least four characters, contains
// "frpc", ends with the platform's program suffix and, where that is empty, with none
// of its data suffixes.
bool isFrpcExeName(std::string_view name, const FrpcPlatform& p = ThisPlatform());

// The frpc program in `dir`: a fixed name first, then the first entry in name order
// that is not a folder and passes isFrpcExeName (and, where the platform asks, begins
// like a program); "" when none.
std::string findExe(const std::string& dir, const FrpcPlatform& p = ThisPlatform());

// Makes `path` executable by its owner when it is not yet (a program placed by hand).
void makeExecutable(const std::string& path);

// Unpacks every file of the archive (zip or tar, plain or compressed) directly into
// `dir`: "\" reads as "/", only the last path element is kept, names containing ".."
// and everything but regular files are skipped, a later entry overwrites an earlier
// one of the same name, frpc programs are made executable. Entries are bounded in
// size. Returns the names written and the first error (with the names written so far).
std::pair<std::vector<std::string>, th::Status> extractZipFlat(const std::string& archive,
                                                               const std::string& dir);

// The fixed error "frpc 不见了": frpc was there and has vanished.
const Error& ErrFrpcMissing();

// After an extraction: the found program, else "解压出来的 <name>：frpc 不见了" when one
// of `names` was frpc (it vanished since), else `otherwise`.
Result<std::string> frpcAfterExtract(const std::string& dir, const std::vector<std::string>& names,
                                     const Error& otherwise);

// Whether the error is the system's refusal of a file as malware. Only the platform
// this program was first made for has such an error (its numbers 225 and 226); here
// it is never true, and a quarantined program shows as a vanished one.
bool isVirusErr(const Error& err);

// The antivirus hint for a failure about the frpc in `folder`, or "" when none applies.
std::string frpcBlockedHint(const Error& err, const std::string& folder);
// Whether the program at `path` can no longer be run: the file is gone or has lost its
// permission to run.
bool frpcUnusable(const std::string& path);
// The "vanished" hint for the program at `path` when it can no longer be run, else "".
std::string frpcGoneHint(const std::string& path);

}  // namespace th::tunnel
