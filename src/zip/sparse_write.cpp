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

int SparseWriter::WriteAt(const char* data, size_t n, uint64_t at) {
  for (size_t done = 0; done < n;) {
    ssize_t w = ::pwrite(fd_, data + done, n - done, static_cast<off_t>(at + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    done += static_cast<size_t>(w);
  }
  if (n > 0) on_disk_to_ = std::max(on_disk_to_, at + n);
  return 0;
}

// A short run that began in an earlier call: its bytes are gone, zeros stand in for them.
int SparseWriter::WriteZeros(uint64_t at, uint64_t n) {
  static char zeros[64 << 10];  // never written: all zeros
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, sizeof zeros));
    if (int err = WriteAt(zeros, k, at); err != 0) return err;
    at += k;
    n -= k;
  }
  return 0;
}

int SparseWriter::Write(const char* data, size_t n) {
  size_t from = 0;  // data[from, off) is still to be written, but for the run of zeros at its end
  for (size_t off = 0; off < n;) {
    // The block that holds `at_ + off`, cut to its end and to the data's.
    const size_t k = std::min(n - off, kHoleBlock - static_cast<size_t>((at_ + off) % kHoleBlock));
    if (AllZero(data + off, k)) {
      zeros_ += k;
      off += k;
      continue;
    }
    if (zeros_ > 0) {
      // The run ends here; its part in data[from, off) lies at that range's end.
      const size_t inside = static_cast<size_t>(std::min<uint64_t>(zeros_, off - from));
      if (zeros_ >= kMinHole) {
        if (int err = WriteAt(data + from, off - inside - from, at_ + from); err != 0) return err;
        from = off;
      } else if (zeros_ > inside) {
        // Short, and begun before this call: its earlier part first, the rest goes with the data.
        if (int err = WriteZeros(at_ + from - (zeros_ - inside), zeros_ - inside); err != 0) {
          return err;
        }
      }
      zeros_ = 0;
    }
    off += k;
  }
  // The run at the end waits for the next call: it may go on there.
  const size_t inside = static_cast<size_t>(std::min<uint64_t>(zeros_, n - from));
  if (int err = WriteAt(data + from, n - inside - from, at_ + from); err != 0) return err;
  at_ += n;
  return 0;
}

int SparseWriter::Settle() {
  const uint64_t run = zeros_;
  zeros_ = 0;
  return run < kMinHole ? WriteZeros(at_ - run, run) : 0;
}

int SparseWriter::Finish() {
  if (int err = Settle(); err != 0) return err;
  if (on_disk_to_ < at_ && ::ftruncate(fd_, static_cast<off_t>(at_)) != 0) return errno;
  return 0;
}

}  // namespace th::zip
