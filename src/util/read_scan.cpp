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
  // Sixteen bytes at a time: a byte from 0x80 on sets its top bit, an escape is compared
  // into 0xff; either leaves a top bit set in the sum.
  const __m128i esc = _mm_set1_epi8(0x1b);
  __m128i seen = _mm_setzero_si128();
  for (; i + 64 <= read.size(); i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(read.data() + i);
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(p + k);
      seen = _mm_or_si128(seen, _mm_or_si128(v, _mm_cmpeq_epi8(v, esc)));
    }
  }
  if (_mm_movemask_epi8(seen) != 0) return;
#endif
  for (; i < read.size(); ++i) {
    const auto c = static_cast<unsigned char>(read[i]);
    if (c >= 0x80 || c == 0x1b) return;
  }
  plain_ = !read.empty();
}

}  // namespace th::util
