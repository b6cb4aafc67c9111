// What a killed export or import leaves behind, and its removal at the next start.
//
// An export writes its pack in "cache/transfer" as "<pack name>-<task id>.part"
// (exportPartPath), through the zip writer's temporary beside it ("….part.tmp-" and 16
// hex digits); a kill leaves either, as large as what had been written. An import
// unpacks into a new server folder that it makes marked unfinished (makeImportFolder):
// first a record in "cache/transfer" names the folder, then the folder is made with a
// mark file in it; both go once the import has ended (importFolderEnded). A kill leaves
// the folder unlisted, with its name taken for every later import.
//
// sweepTransferLeftovers runs once at start, before the servers are loaded: the data
// folder is held by one program, so nothing of this run can be exporting or importing
// yet, and a server folder whose import never ended is gone before anything lists it.
// Only names this program makes are removed, and a folder only when it holds the mark
// (or is empty): a folder the user made is never taken for an import's.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::transfer {

// The file an export writes its pack to before placing it.
std::string exportPartPath(const std::string& pack_name, const std::string& task_id);
// Whether `name` (no folder) is an export's part file or the zip writer's temporary
// beside one.
bool isExportPartName(std::string_view name);

// Makes the new server folder `dir` of an import, marked unfinished. A folder that is
// there already is taken as it is (and marked).
Status makeImportFolder(const std::string& dir);
// After the import of `dir` has ended either way (on failure once the folder is gone):
// removes the mark, then the record.
void importFolderEnded(const std::string& dir);

// Removes the part files of exports and the folders of imports that a kill left, and
// the records of both kinds; how many files and folders went.
int sweepTransferLeftovers();

}  // namespace th::transfer
