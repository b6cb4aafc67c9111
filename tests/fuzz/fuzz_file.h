// A scratch folder for targets whose code under test reads files (archives): one per
// process, in memory-backed /dev/shm when there is one, removed at exit.
#pragma once

#include <filesystem>
#include <string_view>

namespace th::fuzz {

// The process's scratch folder, made on first use.
const std::filesystem::path& ScratchDir();

// Writes `bytes` to `name` inside the scratch folder, replacing it; returns the path.
// A failed write stops the run (the machine, not the input, is at fault).
std::filesystem::path WriteScratch(std::string_view name, std::string_view bytes);

}  // namespace th::fuzz
