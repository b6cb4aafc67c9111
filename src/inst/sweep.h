// Clearing away what an interrupted run of this program left in a server's folders: the
// temporary files of whole-file writes and the part files of world backups (with the
// temporary files the zip writer makes beside them). Only names this program makes are
// touched, and only inside the server folder and its backup folders. Called once per
// server when the manager loads it, before anything can write there. (What restores
// left, which can be a whole world, is put back or removed by restore_staging.h.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace th::inst {

// Returns how many files and folders were removed.
int sweepServerTemps(const std::filesystem::path& dir, const std::vector<std::string>& backup_dirs);

// Whether `name` is a backup part file ("<backup>.zip.part") or a temporary file that the
// zip writer ("<backup>.zip.part.tmp-" and 16 hex digits) or, in earlier versions, the
// zip library ("<backup>.zip.part.XXXXXX") made beside one.
bool isBackupPartName(std::string_view name);

}  // namespace th::inst
