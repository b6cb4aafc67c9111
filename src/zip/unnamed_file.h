// Unnamed files for what a zip writer or a list of files keeps on disk instead of in
// memory. They vanish when closed, and with the process.
#pragma once

#include <cstddef>
#include <filesystem>

namespace th::zip {

// An unnamed file in `dir` (in the system's temporary folder where that folder cannot
// have one), open for reading and writing, close-on-exec; -1 with errno on failure.
int UnnamedFile(const std::filesystem::path& dir);

// Writes `n` bytes at the file's position; 0, or the errno of the failure.
int WriteFd(int fd, const char* p, size_t n);

}  // namespace th::zip
