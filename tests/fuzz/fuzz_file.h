// A scratch folder for targets whose code under test reads files (archives): one per
// process, in memory-backed /dev/shm when there is one, removed at exit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace th::fuzz {

// The process's scratch folder, made on first use.
const std::filesystem::path& ScratchDir();

// Writes `bytes` to `name` inside the scratch folder, replacing it; returns the path.
// A failed write stops the run (the machine, not the input, is at fault).
std::filesystem::path WriteScratch(std::string_view name, std::string_view bytes);

// What an extraction left in a folder: files that are not directories, their bytes, and
// whether any is not a plain file (a link, a pipe). `each` sees every such file's path
// relative to the folder. A missing folder is an empty walk.
struct Walk {
  int files = 0;
  uint64_t bytes = 0;
  bool not_plain = false;
};
Walk WalkTree(const std::filesystem::path& dest,
              const std::function<void(const std::filesystem::path& rel)>& each);

}  // namespace th::fuzz
