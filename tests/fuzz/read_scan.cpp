// The one-pass look at a read of console output.
//
// Invariants: a line of the read is plain exactly when no byte of the whole read is an
// escape or from 0x80 on; a line not taken from the read (a copy, or a view reaching past
// either end) is never plain.
#include "util/read_scan.h"

#include <string>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  // The read lies inside a larger text, so that views past its ends stay valid.
  const std::string whole = "<" + std::string(fuzz::AsText(data, size)) + ">";
  const std::string_view around = whole;
  const std::string_view read = around.substr(1, size);
  bool plain = !read.empty();
  for (unsigned char c : read) plain = plain && c < 0x80 && c != 0x1b;

  util::ReadScan scan;
  scan.Scan(read);
  for (size_t at = 0; at <= read.size();) {
    size_t lf = read.find('\n', at);
    if (lf == std::string_view::npos) lf = read.size();
    const std::string_view line = read.substr(at, lf - at);
    FUZZ_CHECK(scan.Plain(line) == plain, "a line is plain exactly when its read is");
    const std::string copy(line);
    FUZZ_CHECK(!scan.Plain(copy), "a copy is not part of the read");
    at = lf + 1;
  }
  FUZZ_CHECK(!scan.Plain(around.substr(0, 1 + read.size() / 2)), "a view from before the read");
  FUZZ_CHECK(!scan.Plain(around.substr(1 + read.size() / 2)), "a view past the read's end");
  return 0;
}
