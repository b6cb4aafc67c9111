// The version-range matcher of the offline dependency check, over versions and ranges
// read from jars.
//
// Invariants: any version and range are decided without harm; versions compare as a
// consistent order (equal to themselves, swapped arguments swap the sign); a version
// lies in the exact interval and satisfies the "=" term of itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "modcart/ranges.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string range = in.ConsumeRemainingBytesAsString();

  (void)modcart::InRange(a, range);
  (void)modcart::numParts(range);
  const int ab = modcart::compareVersion(a, b);
  FUZZ_CHECK(ab >= -1 && ab <= 1, "a comparison is -1, 0 or 1");
  FUZZ_CHECK(modcart::compareVersion(b, a) == -ab, "swapping swaps the sign");
  FUZZ_CHECK(modcart::compareVersion(a, a) == 0, "a version equals itself");

  const std::string_view t = util::TrimSpace(a);
  if (!t.empty() && t.find_first_of("[](),") == std::string_view::npos) {
    FUZZ_CHECK(modcart::InRange(a, "[" + std::string(t) + "]"), "in its exact interval");
  }
  if (!t.empty() && t[0] >= '0' && t[0] <= '9' && !modcart::hasWildcard(t)) {
    auto [holds, ok] = modcart::semverTerm(a, "=" + std::string(t));
    FUZZ_CHECK(ok && holds, "satisfies its own = term");
  }
  return 0;
}
