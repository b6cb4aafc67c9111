// Builds zip archives from fuzz input for the targets that read archives: a few entries
// with chosen or made-up names and fuzzed content, stored or deflated. Raw input bytes
// reach the readers too (the targets decide which), but most of such bytes are no zip at
// all, and a built archive lets the fuzzer work on what lies inside.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace th::fuzz {

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = false;
  bool link = false;  // marked as a symbolic link (Unix mode in the external attributes)
};

// Up to `most` entries; each name is one of `names` or a made-up one (cut at a NUL).
std::vector<ZipEntry> ConsumeEntries(FuzzedDataProvider& in, const std::vector<std::string>& names,
                                     int most);

// Writes the entries as a zip at `path` (a name given twice keeps the later entry) and
// returns the names written, in order. Entries other than links are marked as made on
// `host` (a ZIP_OPSYS_* value; Unix by default). A failure of the zip library stops the
// run.
std::vector<std::string> WriteZip(const std::filesystem::path& path,
                                  const std::vector<ZipEntry>& entries, uint8_t host = 3);

}  // namespace th::fuzz
