// The masking of user names and passwords in the URLs of a text.
//
// Invariants: nothing any input holds can stop it; a password in a URL that stands as a
// word of the text never survives, whatever text and setting surround it; a text without
// "@" and without the setting comes back as it was; the result masked again stays the
// same; valid UTF-8 stays valid UTF-8.
#include "util/url_credentials.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using th::util::HideURLCredentials;
  if (size > 1 << 16) return 0;
  FuzzedDataProvider in(data, size);
  const std::string written = in.ConsumeRandomLengthString(256);
  const std::string before = in.ConsumeRandomLengthString(4096);
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string out = HideURLCredentials(text);
  if (text.find('@') == std::string::npos) FUZZ_CHECK(out == text, "a text without @ changed");
  FUZZ_CHECK(HideURLCredentials(out) == out, "masking again changed the text");
  if (th::util::ValidUTF8(text)) FUZZ_CHECK(th::util::ValidUTF8(out), "masking broke UTF-8");

  // A password the inputs do not hold already.
  constexpr char kSecret[] = "Zq9Zq9";
  if ((before + text + written).find(kSecret) != std::string::npos) return 0;
  const std::string planted = before + " http://u:" + kSecret + "@h:1/p " + text;
  FUZZ_CHECK(HideURLCredentials(planted).find(kSecret) == std::string::npos, "a password survived");
  FUZZ_CHECK(HideURLCredentials(planted, written).find(kSecret) == std::string::npos,
             "a password survived beside a setting");
  const std::string with_setting = HideURLCredentials(text, written);
  if (th::util::ValidUTF8(text) && th::util::ValidUTF8(written)) {
    FUZZ_CHECK(th::util::ValidUTF8(with_setting), "masking a setting broke UTF-8");
  }
  return 0;
}
