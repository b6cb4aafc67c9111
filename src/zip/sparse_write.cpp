#include "zip/sparse_write.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace th::zip {

bool AllZero(const char* data, size_t n) {
  if (n == 0) return true;
  return data[0] == 0 && std::memcmp(data, data + 1, n - 1) == 0;
}

namespace {

int WriteAll(int fd, const char* data, size_t n, uint64_t at) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

int WriteSkippingZeros(int fd, const char* data, size_t n, uint64_t at, bool* skipped_end) {
  size_t run = 0;  // bytes from `data` on that are still to be written
  for (size_t off = 0; off < n;) {
    // The block that holds `at + off`, cut to its end.
    const size_t k = std::min(n - off, kHoleBlock - static_cast<size_t>((at + off) % kHoleBlock));
    if (k == kHoleBlock && AllZero(data + off, k)) {
      if (int err = WriteAll(fd, data + off - run, run, at + off - run); err != 0) return err;
      run = 0;
    } else {
      run += k;
    }
    off += k;
  }
  if (skipped_end) *skipped_end = n > 0 && run == 0;
  return WriteAll(fd, data + n - run, run, at + n - run);
}

}  // namespace th::zip
