// Writing files whose runs of zeros stay holes, so that a file of zeros (a world's unused
// region sectors, stored zeros in an archive) costs its real size on disk, not its length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace th::zip {

// Runs of zeros are left unwritten in blocks of this size, aligned to the file's offsets
// (the file system's own block size on most systems).
inline constexpr size_t kHoleBlock = 4096;

bool AllZero(const char* data, size_t n);

// Writes `n` bytes to `fd` at `at`, into a part of the file that holds nothing yet (past
// its end, or a hole): each aligned block of kHoleBlock zero bytes is skipped. Returns 0
// or the errno. `*skipped_end` (when given) tells whether the last bytes were left as a
// hole: a file that ends there gets its length from the caller (ftruncate).
int WriteSkippingZeros(int fd, const char* data, size_t n, uint64_t at,
                       bool* skipped_end = nullptr);

}  // namespace th::zip
