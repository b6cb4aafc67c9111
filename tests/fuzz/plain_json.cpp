// The console stream's quick check of whether a line is its own JSON string.
//
// Invariants: it agrees with the byte-by-byte check on every input, and a line it passes
// is written by the JSON encoder as itself between quotes.
#include "util/plain_json.h"

#include <string>

#include "fuzz_check.h"
#include "ops/raw_json.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  if (size > 1 << 16) return 0;
  std::string_view line = fuzz::AsText(data, size);
  bool want = util::ValidUTF8(line);
  for (unsigned char c : line) {
    if (c < 0x20 || c == '"' || c == '\\') want = false;
  }
  FUZZ_CHECK(util::PlainJSON(line) == want, "the quick check disagrees with the slow one");
  if (want) {
    FUZZ_CHECK(ops::QuoteJSON(line) == "\"" + std::string(line) + "\"",
               "a plain line is not its own JSON string");
  }
  return 0;
}
