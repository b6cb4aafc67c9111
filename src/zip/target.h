// New zip archives written to a file through a libzip source of our own. libzip's own
// file target names its temporary file with OpenSSL's random generator, whose setup then
// stays in the memory of an idle program for good; this one names it the way the
// program's other whole-file writes do.
//
// zip_close writes the archive into a temporary beside the target ("<name>.tmp-" and 16
// hex digits, created exclusively, with the target's permissions when it exists), flushes
// it to disk and renames it over the target. When writing fails, the temporary is removed
// and the target is left as it was. The archive starts empty whatever the target holds:
// its old content is never read. An archive closed without entries is not written; the
// target is removed instead.
#pragma once

#include <filesystem>

#include "util/result.h"
#include "zip/handle.h"

namespace th::zip {

// Opens a new, empty archive that zip_close writes to `path`, loading libzip. The error
// is libzip's text.
Result<ZipPtr> CreateZip(const std::filesystem::path& path);

// Creates the temporary a new archive is written to beside `target` (util::AtomicTempPath,
// exclusively, with the target's permissions when it exists): its descriptor, with its
// path in `temp`, or minus the errno. On failure nothing is left behind.
int CreateTempBeside(const std::filesystem::path& target, std::filesystem::path* temp);

}  // namespace th::zip
