// The read-back of a backup archive before it is answered as done: a backup is worth
// only what restores, so its records are read back from the disk and checked against
// what the writer wrote.
//
// libzip (up to at least 1.7) marks a size or offset of exactly 0xFFFFFFFF as "in the
// Zip64 field" but writes the value into that field only when it is larger, and marks
// the central directory's offset and count at their limits without writing the Zip64
// end record: every reader then refuses the archive or finds the wrong bytes. No option
// of the library avoids it, so the read-back mends such central records and end records
// (the local headers and the data stay where they are) and then checks again. A central
// record that needs a Zip64 field gets all three values in it, the one form Info-ZIP's
// unzip reads right after an entry whose local sizes were marked. Last, the restore's
// own reader (libzip) must open the archive.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::inst {

// One entry as the writer wrote it, in archive order.
struct WrittenEntry {
  std::string name;        // the name's bytes
  uint64_t size = 0;       // uncompressed
  uint64_t comp_size = 0;  // the entry data's bytes
  uint32_t crc = 0;
  uint16_t method = 0;  // ZIP_CM_STORE or ZIP_CM_DEFLATE
};

// Reads the end records, every central record and every local header of `zip` (sizes,
// offsets, names, methods and CRCs; no entry data) and checks that they describe exactly
// `written`, one entry after another from the start of the file, the central directory
// right after the last. Central and end records that hold the right values in a form
// readers refuse (see above) are rewritten in place first. Bounded by `written` and the
// file's size whatever the file holds. The error names the first thing that differs.
Status checkWrittenZip(const std::filesystem::path& zip, const std::vector<WrittenEntry>& written);

}  // namespace th::inst
