// The readers of the caching, range and encoding headers (Range, If-None-Match, HTTP
// dates, Accept-Encoding).
//
// Invariants: every range found lies inside the body and is not empty; the kinds agree
// with the ranges found; a date that was read is written back in the fixed form and
// reads back as the same time; no input crashes the tag-list match; a coding's weight
// lies between 0 and 1000.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "web/content.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::web;
  FuzzedDataProvider in(data, size);
  const uint64_t body = in.ConsumeIntegralInRange<uint64_t>(0, 1u << 20);
  const std::string header = in.ConsumeRandomLengthString(512);
  const std::string tag = in.ConsumeRandomLengthString(64);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  RangeRequest r = ParseRange(header, body);
  switch (r.kind) {
    case RangeRequest::Kind::kWhole:
    case RangeRequest::Kind::kUnsatisfiable:
      FUZZ_CHECK(r.ranges.empty(), "ranges beside a whole or unsatisfiable answer");
      break;
    case RangeRequest::Kind::kRanges:
      FUZZ_CHECK(!r.ranges.empty() && r.ranges.size() <= 64, "range count");
      for (const ByteRange& b : r.ranges) {
        FUZZ_CHECK(b.length > 0, "empty range");
        FUZZ_CHECK(b.start < body && b.length <= body - b.start, "range outside the body");
      }
      break;
  }

  if (auto t = ParseHTTPDate(rest)) {
    std::string text = HTTPDate(*t);
    auto again = ParseHTTPDate(text);
    FUZZ_CHECK(again.has_value() && *again == *t, "a date does not survive being written");
  }
  (void)ETagListMatches(rest, tag);
  for (std::string_view coding : {"gzip", "br"}) {
    int q = AcceptEncodingQuality(header, coding);
    FUZZ_CHECK(q >= 0 && q <= 1000, "a coding's weight out of range");
  }
  return 0;
}
