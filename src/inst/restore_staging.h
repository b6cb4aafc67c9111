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
// a folder that nothing puts back. Start-up discards so every staging folder that holds
// no old world any more and removes the discarded ones after loading
// (old_world_removals.h).
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace th::inst {

// A fresh staging folder for a restore of the world folders of server folder `dir`.
std::filesystem::path restoreStaging(const std::filesystem::path& dir);
// A fresh staging folder beside `target`, the folder a linked world folder leads to.
std::filesystem::path linkedRestoreStaging(const std::filesystem::path& target);

// Puts back every world folder of server folder `dir` that a cut restore left in a
// staging folder and that the server lacks now. Only renames: the server is whole again
// when it returns. A world folder the server has again is left where it is
// (discardLeftovers keeps such staging folders and logs them). Returns the names of the
// world folders put back, sorted.
std::vector<std::string> recoverCutRestore(const std::filesystem::path& dir);

// The console line that says which world folders recoverCutRestore put back.
std::string putBackLine(const std::vector<std::string>& names);

// Why server folder `dir` may not be started, backed up or restored into: a world folder it lacks
// still lies where a cut restore moved it (recoverCutRestore could not put it back), and a start
// would make the game create an empty world in its place, and a restore would leave it aside for
// good. Names `action` ("启动", "备份", "还原"); empty when nothing lies aside. Only looks.
std::string leftAsideRefusal(const std::filesystem::path& dir, std::string_view action);

// Renames the staging folder of a finished restore to its discarded name; that name, or
// nothing when the rename failed.
std::optional<std::filesystem::path> markDiscarded(const std::filesystem::path& staging);
// Removes a discarded staging folder, deepest entries first; whether it is gone. When
// `stop` is requested it stops between entries and leaves the rest, still marked.
bool removeDiscarded(const std::filesystem::path& discarded, std::stop_token stop);
// After recoverCutRestore: marks discarded every staging folder of server folder `dir`
// that holds no old world (a restore cut while extracting, or one whose old world went
// back), logs those that still hold one and leaves them, and returns every discarded
// staging folder of `dir` (discardedStagings) for removal. Only renames and listings.
std::vector<std::filesystem::path> discardLeftovers(const std::filesystem::path& dir);
// The discarded staging folders of server folder `dir`: among its own staging folders
// and beside the targets of its world folders that are links.
std::vector<std::filesystem::path> discardedStagings(const std::filesystem::path& dir);

}  // namespace th::inst
