// The read-back of an archive before it is answered as done: a backup or a pack is worth
// only what opens again, so its records are read back from the disk and checked against
// what the writer wrote.
//
// Every local header and central record must describe the entry as written, one after
// another from the start of the file, the central directory right after the last entry's
// data. A value of 0xFFFFFFFF or more must stand in the form every reader takes: a
// local header with a Zip64 field has both sizes marked and both in the field; the
// 32-bit fields of a central record that needs a Zip64 field all marked, with all three
// values in that field (Info-ZIP's unzip decides which values the field holds partly by
// the local header it read last, and misreads one that holds fewer after an entry whose
// sizes were marked), and the end records' marked values in a Zip64 end record. Last,
// the one reader of central records (central.h) must find every entry.
//
// Errors begin "写完后校验不一致："; the writer puts its subject in front.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace th::zip {

// One entry as the writer wrote it, in archive order.
struct WrittenEntry {
  std::string name;        // the name's bytes
  uint64_t size = 0;       // uncompressed
  uint64_t comp_size = 0;  // the entry data's bytes
  uint32_t crc = 0;
  uint16_t method = 0;  // 0 stored, 8 Deflate
};

// The entries as the writer wrote them, handed out one after another in archive order,
// so that a check of an archive of any number of entries holds one at a time.
class WrittenEntries {
 public:
  virtual ~WrittenEntries() = default;
  virtual uint64_t count() const = 0;
  // Fills `out` with the next entry; false after the last.
  virtual Result<bool> Next(WrittenEntry* out) = 0;
};

// Reads the end records, every central record and every local header of `zip` (sizes,
// offsets, names, methods and CRCs; no entry data) and checks that they describe exactly
// `written`, each record in the form above. Holds one entry at a time, whatever the file
// holds. The error names the first thing that differs.
Status checkWrittenZip(const std::filesystem::path& zip, WrittenEntries& written);
// The same for entries held in a list.
Status checkWrittenZip(const std::filesystem::path& zip, const std::vector<WrittenEntry>& written);

}  // namespace th::zip
