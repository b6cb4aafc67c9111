// ScopedTempDir: a unique folder under the system's temporary folder, removed with
// everything in it when the object goes away. Tests use one each so that they can run
// in parallel.
//
//   th::testsupport::ScopedTempDir dir;
//   auto file = dir.path() / "config.json";
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace th::testsupport {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              ("th-test-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace th::testsupport
