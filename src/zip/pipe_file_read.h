// Reading the files of a backup's pipe (deflate_pipe.h): opened as listed, refused when
// no longer regular, read up to the size they had when listed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/free_memory.h"
#include "util/result.h"
#include "zip/deflate_pipe.h"

namespace th::zip {

// Reads up to `want` bytes of `fd` into `dst`; fewer where the file ends.
Result<size_t> ReadUpTo(int fd, size_t want, char* dst, const std::string& name);
// The same into `buf`, whose size becomes the count read.
Status ReadInto(int fd, size_t want, platform::SystemBuffer& buf, const std::string& name);
// Opens the listed file `f` below `root` for reading; what is no longer a regular file is
// refused.
Result<int> OpenListed(const std::filesystem::path& root, const PipeFile& f);
// Reads a whole file of at most `want` bytes into `dst`.
Result<size_t> ReadWhole(const std::filesystem::path& root, const PipeFile& f, size_t want,
                         char* dst);

}  // namespace th::zip
