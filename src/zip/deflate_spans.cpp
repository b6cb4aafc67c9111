#include "zip/deflate_spans.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace th::zip {

namespace {

// Where the run of zero bytes from `i` ends.
size_t ZerosEnd(const char* p, size_t i, size_t n) {
  while (i < n && p[i] == 0) ++i;
  return i;
}

// The start of the next run of at least kZeroRun zero bytes from `i` (or of zeros up to the
// end), else `n`.
size_t NextZeroRun(const char* p, size_t i, size_t n) {
  while (i < n) {
    const void* z = std::memchr(p + i, 0, n - i);
    if (z == nullptr) return n;
    const size_t at = static_cast<size_t>(static_cast<const char*>(z) - p);
    const size_t end = ZerosEnd(p, at, n);
    if (end - at >= kZeroRun || end == n) return at;
    i = end;
  }
  return n;
}

// c * log2(c) for every count a part can hold (kSpan and a short last part).
constexpr size_t kMaxPart = kSpan + kMinStored;
const std::array<float, kMaxPart + 1>& CountBits() {
  static const auto table = [] {
    std::array<float, kMaxPart + 1> t{};
    for (size_t c = 1; c <= kMaxPart; ++c) t[c] = static_cast<float>(c * std::log2(c));
    return t;
  }();
  return table;
}

// Whether `n` bytes at `p` spread over the byte values so evenly that a byte-wise code
// would not bring them under 15/16 of their size (7.5 bits a byte). A sample of n bytes
// shows less spread than its source by about 255 / (2 n ln 2) bits a byte, which is added
// back.
bool LooksRandom(const char* p, size_t n) {
  if (n < kMinStored || n > kMaxPart) return false;
  std::array<uint32_t, 256> counts{};
  for (size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(p[i])];
  // The bits of a byte-wise code: n log2 n less the sum of c log2 c over the counts.
  const auto& table = CountBits();
  double bits = table[n];
  for (uint32_t c : counts) bits -= table[c];
  return bits + 255 / (2 * std::log(2.0)) >= static_cast<double>(n) * 7.5;
}

void Add(std::vector<Span>& spans, size_t at, size_t len, bool random) {
  if (len == 0) return;
  if (!spans.empty() && spans.back().random == random) {
    spans.back().len += len;
    return;
  }
  spans.push_back({.at = at, .len = len, .random = random});
}

}  // namespace

std::vector<Span> SplitSpans(const char* p, size_t n) {
  std::vector<Span> spans;
  size_t i = 0;
  while (i < n) {
    const size_t zeros = NextZeroRun(p, i, n);
    // The stretch before the zeros, in parts of kSpan; a short last part joins the one
    // before it.
    while (i < zeros) {
      size_t len = std::min(kSpan, zeros - i);
      if (zeros - i - len < kMinStored) len = zeros - i;
      Add(spans, i, len, LooksRandom(p + i, len));
      i += len;
    }
    const size_t end = ZerosEnd(p, i, n);
    Add(spans, i, end - i, false);
    i = end;
  }
  return spans;
}

size_t SpansStreamRoom(size_t n) {
  // A span holds at least kMinStored bytes where it borders a stored one, and each adds at
  // most a block's header (a stored one 5 bytes and a byte of alignment, a searched one
  // whichever of its codings is smaller, at most the stored form); zlib ends a block
  // after 16,384 symbols and a stored one after 65,535 bytes; then the sync flush.
  return n + 8 * (2 * (n / kMinStored) + n / 16384 + 4) + 64;
}

bool DeflateSpans(z_stream& zs, int level, std::string_view in, std::string_view dict, bool last,
                  char* out, size_t room, size_t* written) {
  if (deflateReset(&zs) != Z_OK || deflateParams(&zs, level, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  if (!dict.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict.data()),
                                            static_cast<uInt>(dict.size())) != Z_OK) {
    return false;
  }
  if (room < SpansStreamRoom(in.size())) return false;
  zs.next_out = reinterpret_cast<Bytef*>(out);
  zs.avail_out = static_cast<uInt>(room);
  int current = level;
  for (const Span& s : SplitSpans(in.data(), in.size())) {
    // Level 0 writes stored blocks; a change of level ends the block before.
    const int want = s.random ? 0 : level;
    if (want != current) {
      if (deflateParams(&zs, want, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      current = want;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + s.at));
    zs.avail_in = static_cast<uInt>(s.len);
    if (deflate(&zs, Z_NO_FLUSH) != Z_OK || zs.avail_in != 0 || zs.avail_out == 0) return false;
  }
  const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
  const bool complete = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_out > 0;
  if (!complete || zs.avail_in != 0) return false;
  *written = room - zs.avail_out;
  return true;
}

}  // namespace th::zip
