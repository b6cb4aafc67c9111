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

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"
#include "zip/central.h"
#include "zip/spool_sort.h"

namespace th::inst {

// A file to extract: the path and where its data is.
struct PlannedFile {
  std::string rel;    // the cleaned path below the destination, "/" separated
  std::string name;   // the entry's name as the archive holds it
  uint64_t size = 0;  // declared; never more is written
  uint64_t comp_size = 0;
  uint64_t local_at = 0;  // its local header
  uint32_t crc = 0;
  uint16_t method = 0;
};

// The files of a plan, one per path, in the order they lie in the archive. They are kept
// on disk once they outgrow a run (spool_sort.h), so a plan costs the same memory
// whatever the number of files.
class PlannedFiles {
 public:
  explicit PlannedFiles(std::unique_ptr<zip::SpoolSort> files) : files_(std::move(files)) {}
  // The next file into `out`; false after the last.
  Result<bool> Next(PlannedFile* out);
  uint64_t count() const { return files_->count(); }

 private:
  std::unique_ptr<zip::SpoolSort> files_;
  std::string record_;
};

struct UnzipPlan {
  std::unique_ptr<PlannedFiles> files;
  int skipped = 0;     // files outside the worlds
  uint64_t total = 0;  // the declared sizes of `files`, added up
};

// Plans the extraction of the archive `zip` into the folder `root` (cleaned, absolute), keeping the
// files below one of `worlds`. Fails, naming the entry, on a path that leaves `root`
// ("备份内含非法路径: %s"), an absolute name ("备份内含 绝对路径: %s"), a symbolic link
// ("备份内含符号链接: %s") or a declared size the stored data cannot hold; folder entries are left
// out (folders come with their files).
// The list is kept in an unnamed file in `spool` once it outgrows memory.
Result<UnzipPlan> planUnzip(const zip::CentralDirectory& zip, const std::string& root,
                            const std::vector<std::string>& worlds,
                            const std::filesystem::path& spool);

}  // namespace th::inst
