/*
 * Keeps the data-root paths in one process-wide record behind a shared mutex. InitAt publishes the
 * record, and the accessors copy it out, returning empty strings before then. InitAt publishes the
 * paths before making folders and loading settings, because ConfigPath reads them back through the
 * accessors.
 */
#include "app/paths.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/cfkey.h"
#include "app/state.h"
#include "platform/system_info.h"
#include "util/files.h"

namespace th::app {

namespace fs = std::filesystem;

namespace internal {

// Heap-allocated and never freed, so it outlives static destruction.
std::shared_mutex& PathsMutex() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

Paths& PathsUnlocked() {
  static auto* paths = new Paths();
  return *paths;
}

Paths CurrentPaths() {
  std::shared_lock lock(PathsMutex());
  return PathsUnlocked();
}

}  // namespace internal

std::string DataRootFor(std::string_view exe_dir, std::string_view temp_dir,
                        std::string_view work_dir) {
  // Example: exe_dir "/tmp/go-build123/b001/exe" with temp_dir "/tmp" and work_dir "/home/u/proj"
  // gives "/home/u/proj". The prefix test is a plain text comparison.
  bool temporary = exe_dir.find("go-build") != std::string_view::npos ||
                   (!temp_dir.empty() && exe_dir.starts_with(temp_dir));
  if (temporary && !work_dir.empty()) return std::string(work_dir);
  return std::string(exe_dir);
}

Result<std::string> FindDataRoot() {
  auto exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  std::string exe_dir = fs::path(*exe).parent_path().string();
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the working folder cannot be found, work_dir is passed empty and the executable's folder is
  // used.
  return util::CleanPath(DataRootFor(exe_dir, platform::TempDir(), ec ? "" : cwd.string()));
}

Status Init() {
  auto root = FindDataRoot();
  if (!root) return root.error();
  return InitAt(*root);
}

Status InitAt(const std::string& data_root) {
  std::string root = util::CleanPath(data_root);
  internal::Paths paths{
      .data = root,
      .runtimes = (fs::path(root) / "runtimes").string(),
      .cache = (fs::path(root) / "cache").string(),
      .servers = (fs::path(root) / "servers").string(),
      .backups = (fs::path(root) / "backups").string(),
  };
  {
    // The lock is released before the folders are made, so readers are not blocked by disk work.
    std::unique_lock lock(internal::PathsMutex());
    internal::PathsUnlocked() = paths;
  }
  for (const std::string& dir : {paths.runtimes, paths.cache, paths.servers, paths.backups}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Returning here skips the sweep and the settings load, while the new paths stay published.
    if (ec) return Error("mkdir " + dir + ": " + ec.message());
  }
  // Temporary files of writes that a crash cut short (never any other file).
  util::SweepAtomicTemps(paths.data, {"config.json", "secrets.json"});
  internal::ResetAndLoadConfig(ConfigPath());
  MoveLegacyCFKey();
  return Ok();
}

std::string DataDir() { return internal::CurrentPaths().data; }
std::string RuntimesDir() { return internal::CurrentPaths().runtimes; }
std::string CacheDir() { return internal::CurrentPaths().cache; }
std::string DefaultServersDir() { return internal::CurrentPaths().servers; }
std::string DefaultBackupsDir() { return internal::CurrentPaths().backups; }

std::string ConfigPath() {
  std::string root = DataDir();
  if (root.empty()) return "";
  return (fs::path(root) / "config.json").string();
}

}  // namespace th::app
