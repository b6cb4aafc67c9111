// Hand-made zip archives whose central directory says what a test needs: very many
// entries, or sizes far beyond the data the file holds, without writing that much. Every
// entry points at one shared local header (followed by `filler` zero bytes); Zip64
// records are written where the numbers need them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace th::testsupport {

struct CraftedEntry {
  std::string name;
  uint64_t size = 0;       // declared uncompressed size
  uint64_t comp_size = 0;  // declared stored size
  uint16_t method = 0;     // 0 stored, 8 deflate
};

// Writes the archive to `path`. `claim` replaces the entry count of the end records.
// Failures are test failures.
void CraftZip(const std::filesystem::path& path, const std::vector<CraftedEntry>& entries,
              uint64_t filler = 0, std::optional<uint64_t> claim = std::nullopt);

}  // namespace th::testsupport
