// The staging folders of restores, and the start-up repair of a restore cut short.
//
// A restore extracts the backup into "<staging>/new", moves the current world folders
// into "<staging>/old" and then the new ones into their place. The staging folder of the
// server folder's own worlds is "<server>/.tarnhold/restore-<hex>"; a world folder that
// is a link is swapped beside its target, in ".<target name>.tarnhold-restore-<hex>".
// When the program is killed between those renames, the server has no world (or only
// some of its world folders) and the old world waits in "<staging>/old": the manager
// puts it back when it loads the server, before anything can run there.
//
// Once the new world is in place the staging folder is renamed to "discard-<hex>" (a
// linked world's to ".<target name>.tarnhold-discard-<hex>") and removed after the
// restore has answered. Only the old world is in it: a kill while it is removed leaves
// a folder that nothing puts back and the start-up sweep removes.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace th::inst {

// A fresh staging folder for a restore of the world folders of server folder `dir`.
std::filesystem::path restoreStaging(const std::filesystem::path& dir);
// A fresh staging folder beside `target`, the folder a linked world folder leads to.
std::filesystem::path linkedRestoreStaging(const std::filesystem::path& target);

// Puts back every world folder of server folder `dir` that a cut restore left in a
// staging folder and that the server lacks now; a staging folder emptied so goes. A world
// folder the server has again is left where it is (the sweep keeps such staging folders
// and logs them). Returns the names of the world folders put back, sorted.
std::vector<std::string> recoverCutRestore(const std::filesystem::path& dir);

// Renames the staging folder of a finished restore to its discarded name; that name, or
// nothing when the rename failed.
std::optional<std::filesystem::path> markDiscarded(const std::filesystem::path& staging);
// Removes a discarded staging folder, deepest entries first. When `stop` is requested
// it stops between entries and leaves the rest, still marked, to the start-up sweep.
void removeDiscarded(const std::filesystem::path& discarded, std::stop_token stop);
// The discarded staging folders of server folder `dir`: among its own staging folders
// and beside the targets of its world folders that are links.
std::vector<std::filesystem::path> discardedStagings(const std::filesystem::path& dir);

}  // namespace th::inst
