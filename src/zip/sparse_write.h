// Writing files whose long runs of zeros stay holes, so that a file of zeros (a sparse
// file's unused megabytes, stored zeros in an archive) costs its real size on disk, not its
// length. Short runs are written: each hole splits the file's extents, and a world cut into
// thousands of pieces is slow to remove and is filled again block by block by its server.
#pragma once

#include <cstddef>
#include <cstdint>

namespace th::zip {

// Zeros are looked for in blocks of this size, aligned to the file's offsets (the file
// system's own block size on most systems).
inline constexpr size_t kHoleBlock = 4096;

// The shortest run of zeros left as a hole. A run this long saves at least as much disk
// as the data of a few small files, against one more extent record; shorter runs (a
// region file's unused sectors, the zero pages of small files) cost more in extents,
// removal time and later refills than they save.
inline constexpr uint64_t kMinHole = 1 << 20;

bool AllZero(const char* data, size_t n);

// Writes a file in order, into a part of it that holds nothing yet (past its end, or a
// hole), leaving runs of at least kMinHole zeros unwritten. A run is one run whatever the
// calls it comes in: the zeros at the end of one call wait for the next, so chunk edges
// leave no written pieces in a hole.
class SparseWriter {
 public:
  explicit SparseWriter(int fd, uint64_t at = 0) : fd_(fd), at_(at), on_disk_to_(at) {}

  // Writes `n` bytes at offset(). Returns 0 or the errno.
  int Write(const char* data, size_t n);
  // Decides the run of zeros that waits: a short one is written, a long one stays a hole.
  // Called before the file is written by other means (where the run may lie) and by
  // Finish. Returns 0 or the errno.
  int Settle();
  // Ends the file at offset(): a hole at the end gives it its length. Returns 0 or the errno.
  int Finish();

  uint64_t offset() const { return at_; }

 private:
  int WriteAt(const char* data, size_t n, uint64_t at);
  int WriteZeros(uint64_t at, uint64_t n);

  int fd_;
  uint64_t at_;          // the offset of the next byte
  uint64_t zeros_ = 0;   // the run of zeros just before at_, not written yet
  uint64_t on_disk_to_;  // the end of the last bytes written
};

}  // namespace th::zip
