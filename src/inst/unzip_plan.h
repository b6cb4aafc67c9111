// The plan of a restore's extraction: which entries of a backup zip are written where.
// Every entry is checked before the first byte is written, and the plan names each
// target path once, so that no two writers ever share a file.
//
// An entry's name keeps its bytes (names need not be UTF-8). "\" separates folders only
// in entries written on DOS and Windows hosts; elsewhere it is part of the name, as on
// this system. Two entries that name one path once cleaned ("a/./b" and "a/b", or the
// same name twice) are restored as the last of them, as the Info-ZIP tool does when it
// overwrites.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::inst {

struct PlannedFile {
  zip_uint64_t idx = 0;
  std::string rel;    // the cleaned path below the destination, "/" separated
  uint64_t size = 0;  // declared; never more is written
};

struct UnzipPlan {
  std::vector<PlannedFile> files;  // one per path
  int skipped = 0;                 // files outside the worlds
  uint64_t total = 0;              // the declared sizes of `files`, added up
};

// Plans the extraction of `z` (an archive of `archive_bytes` bytes) into the folder
// `root` (cleaned, absolute), keeping the files below one of `worlds`. Fails, naming the
// entry, on a path that leaves `root` ("备份内含非法路径: %s"), an absolute name ("备份内含
// 绝对路径: %s"), a symbolic link ("备份内含符号链接: %s") or a declared size the stored data
// cannot hold; folder entries are left out (folders come with their files).
Result<UnzipPlan> planUnzip(zip_t* z, uint64_t archive_bytes, const std::string& root,
                            const std::vector<std::string>& worlds);

}  // namespace th::inst
