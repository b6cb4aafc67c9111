// A unique temporary folder per test, removed with everything in it at the end, with
// shorthands for writing and reading files inside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::inst::testing {

class TempDir : public testsupport::ScopedTempDir {
 public:
  std::filesystem::path operator/(std::string_view rel) const { return path() / rel; }

  // Writes `data` to the folder-relative `rel`, making parent folders.
  std::filesystem::path Write(std::string_view rel, std::string_view data) const {
    auto p = path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string Read(std::string_view rel) const {
    auto r = util::ReadFile(path() / rel);
    return r ? *r : std::string("<unreadable>");
  }
};

}  // namespace th::inst::testing
