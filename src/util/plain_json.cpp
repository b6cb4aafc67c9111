#include "util/plain_json.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/text.h"

namespace th::util {

namespace {

// Eight bytes are looked at together while they are plain ASCII.
bool PlainJSONWords(std::string_view line) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    // Any byte below 0x20 or from 0x80 on, or any quote or backslash, ends the fast path.
    if ((((w - kOnes * 0x20) | w) & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) ||
        has_zero(w ^ (kOnes * '\\'))) {
      break;
    }
  }
  bool ascii = true;
  for (unsigned char c : line.substr(i)) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || ValidUTF8(line);
}

}  // namespace

#if defined(__SSE2__)

namespace {

// Calls look(block) for every 16 bytes of a line of at least 16 bytes, two blocks per
// step; the last block is the line's last sixteen bytes, read again in part.
template <typename Look>
void EachBlock(std::string_view line, Look look) {
  const char* p = line.data();
  const size_t n = line.size();
  auto at = [p](size_t i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    look(at(i));
    look(at(i + 16));
  }
  if (i + 16 <= n) {
    look(at(i));
    i += 16;
  }
  if (i < n) look(at(n - 16));
}

}  // namespace

#endif

bool PlainJSON(std::string_view line) {
#if defined(__SSE2__)
  if (line.size() >= 16) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // A signed compare with 0x1f tells the bytes 0x20-0x7f from the control characters
    // and every byte from 0x80 on together: a line of only such bytes, no quote or
    // backslash among them, is plain ASCII, found in one pass.
    const __m128i below_space = _mm_set1_epi8(0x1f);
    __m128i printable = _mm_set1_epi8(-1);
    __m128i special = _mm_setzero_si128();
    EachBlock(line, [&](__m128i v) {
      special = _mm_or_si128(special,
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
      printable = _mm_and_si128(printable, _mm_cmpgt_epi8(v, below_space));
    });
    if (_mm_movemask_epi8(special) == 0 && _mm_movemask_epi8(printable) == 0xffff) return true;
    // Otherwise the bytes that need escaping are told from the bytes of UTF-8 sequences.
    __m128i escape = _mm_setzero_si128();
    EachBlock(line, [&](__m128i v) {
      // v <= 0x1f (unsigned) exactly when max(v, 0x1f) is 0x1f.
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, below_space), below_space);
      escape =
          _mm_or_si128(escape, _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                                  _mm_cmpeq_epi8(v, backslash))));
    });
    return _mm_movemask_epi8(escape) == 0 && ValidUTF8(line);
  }
#endif
  return PlainJSONWords(line);
}

}  // namespace th::util
