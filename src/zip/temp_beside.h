// The temporary a new archive is written to before it is renamed over its target, named
// the way the program's other whole-file writes name theirs (util::AtomicTempPath), so
// that the start-up sweep knows it.
#pragma once

#include <filesystem>

namespace th::zip {

// Creates the temporary beside `target` ("<name>.tmp-" and 16 hex digits), exclusively,
// with the target's permissions when it exists: its descriptor, with its path in `temp`,
// or minus the errno. On failure nothing is left behind.
int CreateTempBeside(const std::filesystem::path& target, std::filesystem::path* temp);

}  // namespace th::zip
