// Zip archives (jars) written with libzip at test time, so that no binary fixture is
// checked in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace th::testsupport {

struct ZipItem {
  std::string name;
  std::string data;
  uint32_t unix_mode = 0;  // when set, stored as the entry's Unix mode (0120777: a link)
};

// Writes a zip archive holding `items` (in order) to `path`, replacing the file. `store`
// keeps the data uncompressed, so that its bytes appear as they are in the file.
// Failures are test failures.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipItem>& items,
              bool store = false);

}  // namespace th::testsupport
