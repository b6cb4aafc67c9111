#include "util/read_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace th::util {

void ReadScan::Scan(std::string_view read) {
  read_ = read;
  plain_ = false;
  size_t i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes at a time: a byte from 0x80 on sets its top bit, an escape is
  // compared into 0xff; either leaves a top bit set.
  const __m128i esc = _mm_set1_epi8(0x1b);
  for (; i + 64 <= read.size(); i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(read.data() + i);
    const __m128i a = _mm_loadu_si128(p), b = _mm_loadu_si128(p + 1);
    const __m128i c = _mm_loadu_si128(p + 2), d = _mm_loadu_si128(p + 3);
    const __m128i high = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    const __m128i escs = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(a, esc), _mm_cmpeq_epi8(b, esc)),
                                      _mm_or_si128(_mm_cmpeq_epi8(c, esc), _mm_cmpeq_epi8(d, esc)));
    if (_mm_movemask_epi8(_mm_or_si128(high, escs)) != 0) return;
  }
#endif
  for (; i < read.size(); ++i) {
    const auto c = static_cast<unsigned char>(read[i]);
    if (c >= 0x80 || c == 0x1b) return;
  }
  plain_ = !read.empty();
}

}  // namespace th::util
