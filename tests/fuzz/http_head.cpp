// The bounds of a request's head as it arrives in pieces, and the query splitter.
//
// Invariants: the verdict does not depend on how the bytes are cut into reads; a head
// found complete lies inside the bytes, ends with its blank line, and has no line over
// its limit and no more lines than allowed; splitting its query never fails.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "web/head.h"
#include "web/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::web;
  FuzzedDataProvider in(data, size);
  HeadLimits limits;
  limits.request_line = in.ConsumeIntegralInRange<size_t>(1, 256);
  limits.header_line = in.ConsumeIntegralInRange<size_t>(1, 256);
  limits.header_bytes = in.ConsumeIntegralInRange<size_t>(1, 2048);
  limits.header_lines = in.ConsumeIntegralInRange<int>(0, 20);
  const size_t cut = in.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string bytes = in.ConsumeRemainingBytesAsString();

  HeadScanner whole(limits);
  HeadScanner::State one = whole.Feed(bytes);
  HeadScanner pieces(limits);
  HeadScanner::State cut_state = HeadScanner::State::kMore;
  for (size_t n = std::min(cut, bytes.size()); cut_state == HeadScanner::State::kMore;
       n = std::min(n + cut, bytes.size())) {
    cut_state = pieces.Feed(std::string_view(bytes).substr(0, n));
    if (n == bytes.size()) break;
  }
  FUZZ_CHECK(one == cut_state, "the verdict depends on how the bytes arrive");
  if (one != HeadScanner::State::kDone) return 0;
  FUZZ_CHECK(whole.begin() < whole.end() && whole.end() <= bytes.size(), "head outside the bytes");
  FUZZ_CHECK(whole.begin() == pieces.begin() && whole.end() == pieces.end(), "heads differ");
  std::string_view head = std::string_view(bytes).substr(whole.begin(), whole.end() - whole.begin());
  FUZZ_CHECK(head.ends_with("\n\n") || head.ends_with("\n\r\n"), "head without its blank line");
  int lines = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] != '\n') continue;
    size_t len = i - start;
    if (len > 0 && head[i - 1] == '\r') --len;
    if (len > 0) {
      FUZZ_CHECK(len <= (lines == 0 ? limits.request_line : limits.header_line), "line too long");
      ++lines;
    }
    start = i + 1;
  }
  FUZZ_CHECK(lines <= limits.header_lines + 1, "too many lines");
  std::string_view first = head.substr(0, head.find('\n'));
  size_t q = first.find('?');
  if (q != std::string_view::npos) (void)ParseQuery(first.substr(q + 1));
  return 0;
}
