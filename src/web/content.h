// Serving one body under the standard HTTP rules for caching and byte ranges.
//
// ServeContent answers a GET or HEAD for a body of known size: it sets Content-Type and
// Accept-Ranges, sets Last-Modified when the body has a modification time, answers 304
// when If-None-Match matches the ETag the caller already set on the response (or, with
// no If-None-Match, when If-Modified-Since is not older than the modification time),
// and honours a single byte range (206, or 416 when no range of the request can be
// met). Several ranges in one request are answered with the whole body, as the HTTP
// rules allow. Only the bytes to be sent are asked of the body's source.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::web {

class Exchange;
struct Response;

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};

// What a Range header asks of a body of `size` bytes.
struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range header (absent, malformed or not in bytes)
    kRanges,         // the satisfiable ranges, clipped to the body, in request order
    kUnsatisfiable,  // well formed, but no range overlaps the body
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};

// Reads a Range header value ("bytes=0-99", "bytes=-500", "bytes=9500-"). A header with
// more than 64 ranges counts as malformed.
RangeRequest ParseRange(std::string_view header, uint64_t size);

// The IMF-fixdate form of a time ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string HTTPDate(std::chrono::system_clock::time_point t);
// Reads any of the three HTTP date forms; nothing when the text is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Whether an If-None-Match value ("*", or a list of tags) matches the tag, compared
// weakly as the HTTP rules ask for this header.
bool ETagListMatches(std::string_view list, std::string_view etag);

// The preference (0 to 1000, as thousandths) that an Accept-Encoding value gives a
// content coding ("gzip", "br"): the q of the coding's own entry (also "x-gzip" for
// "gzip"), else that of "*", else 0; an entry without q counts as 1000 and one with a
// malformed q as absent. Letter case is ignored. 0 means refused.
int AcceptEncodingQuality(std::string_view header, std::string_view coding);

struct Content {
  std::string_view type;  // the Content-Type
  uint64_t size = 0;
  // The body's modification time (whole seconds count); none for files without one.
  std::optional<std::chrono::system_clock::time_point> modified;
  // Puts `length` bytes from `offset` into the response's body; a failure answers 500.
  std::function<Status(Response&, uint64_t offset, uint64_t length)> fill;
};

void ServeContent(Exchange& ex, const Content& content);

}  // namespace th::web
