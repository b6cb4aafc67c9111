// A unique temporary folder per test, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "util/files.h"

namespace th::inst::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("th-inst-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Writes `data` to the folder-relative `rel`, making parent folders.
  std::filesystem::path Write(std::string_view rel, std::string_view data) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string Read(std::string_view rel) const {
    auto r = util::ReadFile(path_ / rel);
    return r ? *r : std::string("<unreadable>");
  }

 private:
  std::filesystem::path path_;
};

}  // namespace th::inst::testing
