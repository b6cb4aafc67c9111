// The check of uploaded jar names and the cleaning of texts read from jars.
//
// Invariants: any name is judged without harm, and an accepted one is valid UTF-8,
// at most 100 characters and 200 bytes, ends in ".jar" and holds no path separator; a
// cleaned text is valid UTF-8 of at most the asked number of characters without
// control characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "modcart/local_names.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  const size_t most = in.ConsumeIntegralInRange<size_t>(0, 120);
  const std::string text = in.ConsumeRemainingBytesAsString();

  if (modcart::CheckLocalName(text)) {
    FUZZ_CHECK(util::ValidUTF8(text), "an accepted name is UTF-8");
    FUZZ_CHECK(util::RuneCount(text) <= 100 && text.size() <= 200, "an accepted name is short");
    FUZZ_CHECK(util::EqualFoldASCII(text.substr(text.size() - 4), ".jar"), "it ends in .jar");
    FUZZ_CHECK(text.find_first_of("/\\") == std::string::npos, "it has no separator");
  }
  const std::string clean = modcart::cleanText(text, most);
  FUZZ_CHECK(util::ValidUTF8(clean), "a cleaned text is UTF-8");
  FUZZ_CHECK(util::RuneCount(clean) <= most, "a cleaned text is cut");
  for (unsigned char c : clean) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "no control character");
  return 0;
}
