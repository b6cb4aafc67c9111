// Package-private: the live settings and path values shared by the files of `app`.
#pragma once

#include <shared_mutex>
#include <string>

#include "app/config.h"

namespace th::app::internal {

struct Paths {
  std::string data;
  std::string runtimes;
  std::string cache;
  std::string servers;
  std::string backups;
};

// Guards the path values (set by InitAt only).
std::shared_mutex& PathsMutex();
Paths& PathsUnlocked();
Paths CurrentPaths();

// Resets the live settings to the defaults, then loads `config_path` (a missing or
// bad file, or one without `source`, keeps the defaults).
void ResetAndLoadConfig(const std::string& config_path);

}  // namespace th::app::internal
