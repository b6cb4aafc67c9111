// ScopedTempDir: a unique folder under the system's temporary folder, removed with
// everything in it when the object goes away. Tests use one each so that they can run
// in parallel. The folders are named after the test process, so that the first one a
// process makes removes those a killed test process left.
//
//   th::testsupport::ScopedTempDir dir;
//   auto file = dir.path() / "config.json";
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

namespace th::testsupport {

class ScopedTempDir {
 public:
  ScopedTempDir() {
    static std::once_flag swept;
    std::call_once(swept, [] { RemoveLeftOvers(std::filesystem::temp_directory_path(), kPrefix); });
    std::random_device rd;
    for (;;) {
      path_ = std::filesystem::temp_directory_path() /
              (std::string(kPrefix) + std::to_string(::getpid()) + "-" + std::to_string(rd()) +
               std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
    }
  }

  // Removes the folders in `base` named `prefix`, a process id and "-" whose process no
  // longer runs: what a test killed midway left.
  static void RemoveLeftOvers(const std::filesystem::path& base, std::string_view prefix) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(prefix)) continue;
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      const size_t dash = rest.find('-');
      if (dash == 0 || dash == std::string_view::npos) continue;  // no process id
      const pid_t pid = static_cast<pid_t>(std::atol(std::string(rest.substr(0, dash)).c_str()));
      if (pid <= 0 || ::kill(pid, 0) == 0 || errno == EPERM) continue;  // still running
      std::error_code ignored;
      std::filesystem::remove_all(e.path(), ignored);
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
  static constexpr std::string_view kPrefix = "th-test-";
  std::filesystem::path path_;
};

}  // namespace th::testsupport
