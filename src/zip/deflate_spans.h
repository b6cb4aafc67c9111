// A piece of a file as part of one Deflate stream, judged span by span: random spans
// (already compressed data: the chunks inside region files, packed files) are written as
// stored blocks, and the rest (runs of zeros, text, tags) goes through zlib's search. A
// piece is seldom one or the other: region files hold compressed chunks of 1-4 KiB, each
// padded with zeros to its 4 KiB sector, and large files mix both at any scale. Searching
// random bytes for repeats costs most of zlib's time and finds none; storing zeros or text
// costs size.
//
// Spans: the runs of at least kZeroRun zero bytes, and the stretches between them, judged
// in parts of at most kSpan bytes by the spread of their byte values (order-0 entropy): a
// part of at least kMinStored bytes that no byte-wise code would bring under 15/16 of its
// size is random. Neighbours of one kind are one span.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace th::zip {

inline constexpr size_t kZeroRun = 64;
inline constexpr size_t kSpan = 4096;
inline constexpr size_t kMinStored = 512;

struct Span {
  size_t at = 0;
  size_t len = 0;
  bool random = false;
};

// The spans of `n` bytes at `p`, in order, covering them all; none for no bytes.
std::vector<Span> SplitSpans(const char* p, size_t n);

// What a piece of `n` bytes may need at most for its part of the stream: each span adds a
// block's header to its bytes.
size_t SpansStreamRoom(size_t n);

// Compresses `in` with `zs` (reset here; the piece before's last window, `dict`, as its
// dictionary) at `level` for the searched spans, ending on a sync flush, or at the end of
// the stream when `last`, into the `room` bytes at `out` (at least
// SpansStreamRoom(in.size())); `written` gets the stream's length. False when zlib fails.
bool DeflateSpans(z_stream& zs, int level, std::string_view in, std::string_view dict, bool last,
                  char* out, size_t room, size_t* written);

}  // namespace th::zip
