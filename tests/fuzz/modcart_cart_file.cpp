// The reader of the mod cart's file `cart.json`, which may be cut short by a crash or
// edited by hand.
//
// Invariants: any text either reads or fails without harm; what reads writes back to a
// text that reads to the same carts and files, and writing that again gives the same
// text; no owner keeps an empty list.
#include <string>

#include "fuzz_check.h"
#include "modcart/cart_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  auto file = modcart::decodeCartFile(fuzz::AsText(data, size));
  if (!file) return 0;
  for (const auto& [owner, items] : file->carts) FUZZ_CHECK(!items.empty(), "no empty cart kept");
  for (const auto& [owner, files] : file->locals) FUZZ_CHECK(!files.empty(), "no empty list kept");
  const std::string text = modcart::encodeCartFile(file->carts, file->locals);
  FUZZ_CHECK(!text.ends_with('\n'), "no final line feed");
  auto again = modcart::decodeCartFile(text);
  FUZZ_CHECK(again.ok(), "what was written reads");
  FUZZ_CHECK(again->carts == file->carts, "the carts read back");
  FUZZ_CHECK(again->locals == file->locals, "the uploaded files read back");
  FUZZ_CHECK(modcart::encodeCartFile(again->carts, again->locals) == text, "writing is stable");
  return 0;
}
