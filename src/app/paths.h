// The data root and its standing folders.
//
// The data root is the folder of the executable, or the working folder when the
// executable runs from a temporary build folder (see DataRootFor). `Init` finds it,
// makes the four standing folders, loads "config.json" and moves a legacy plain
// CurseForge key into the secret store; start-up does the same in two steps
// (`FindDataRoot`, then `InitAt` once it holds the folder's lock, run_lock.h). The path
// values below are set by `InitAt` and read everywhere afterwards; they are empty
// before it ran.
//
// Tests call `InitAt` with a temporary folder instead of `Init`; it may be called again
// to switch to another folder (it resets the live settings to the defaults first).
// Only tests switch roots, and they must not do so while other threads use the package.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::app {

// Finds the data root from the executable's path, makes the folders, loads the
// settings, moves a plain CurseForge key. Called once by start-up.
Status Init();

// The data root Init uses: DataRootFor the executable's folder, the temporary folder
// and the working folder. Makes and reads nothing.
Result<std::string> FindDataRoot();

// Like Init, with the data root given: sets the path values, makes RuntimesDir,
// CacheDir, DefaultServersDir and DefaultBackupsDir (in this order, the first failure
// is returned), loads "config.json" and moves a plain CurseForge key.
Status InitAt(const std::string& data_root);

// The data-root rule: `exe_dir` unless it contains "go-build" or begins with
// `temp_dir`, in which case `work_dir` (or `exe_dir` when `work_dir` is empty).
std::string DataRootFor(std::string_view exe_dir, std::string_view temp_dir,
                        std::string_view work_dir);

std::string DataDir();            // the data root
std::string RuntimesDir();        // "runtimes" under the data root
std::string CacheDir();           // "cache" under the data root
std::string DefaultServersDir();  // "servers" under the data root
std::string DefaultBackupsDir();  // "backups" under the data root

// "config.json" under the data root.
std::string ConfigPath();

}  // namespace th::app
