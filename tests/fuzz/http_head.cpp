// The bounds of a request's head as it arrives in pieces, and the query splitter.
//
// Invariants: the verdict does not depend on how the bytes are cut into reads; a head
// found complete lies inside the bytes, ends with its blank line, and has no line over
// its limit and no more lines than allowed; splitting its query never fails. A request
// target that is accepted has one spelling only: a path from "/" whose segments, as the
// router decodes them, are neither empty (but the last), "." nor "..", nor hold a "/".
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "web/head.h"
#include "web/http.h"
#include "web/router.h"
#include "web/target.h"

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

  // The target as the request line's second word.
  size_t blank = first.find(' ');
  if (blank == std::string_view::npos) return 0;
  std::string_view target = first.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  if (!AcceptableTarget("GET", target)) return 0;
  FUZZ_CHECK(target.starts_with('/'), "an accepted target is a path");
  std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string_view> segs = SplitPath(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string d = PercentDecode(segs[i]);
    FUZZ_CHECK(!d.empty() || i + 1 == segs.size(), "no empty segment inside the path");
    FUZZ_CHECK(d != "." && d != "..", "no dot segment");
    FUZZ_CHECK(d.find('/') == std::string::npos && d.find('\0') == std::string::npos,
               "no hidden separator");
  }
  return 0;
}
