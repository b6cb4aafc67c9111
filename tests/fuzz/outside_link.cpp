// The checks of addresses the desktop window's page hands to the host: the outside-link
// check, the stray-percent escape and the navigation verdict.
//
// Invariants: an accepted address is the input itself, printable ASCII without a quote,
// beginning with http:// or https:// (any case); the escape leaves no "%" that does not
// start a two-hex-digit escape and changes nothing else; the window never allows an
// address of another origin, and only hands accepted addresses to the opener.
#include <string>

#include "fuzz_check.h"
#include "platform/outside_link.h"
#include "platform/window_rules.h"
#include "util/text.h"

namespace {

bool Hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::platform;
  std::string_view text = th::fuzz::AsText(data, size);

  auto checked = CheckExternalURL(text);
  if (checked) {
    FUZZ_CHECK(*checked == text, "an accepted address was changed");
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      FUZZ_CHECK(b >= 0x21 && b <= 0x7E && b != '"', "a refused byte passed");
    }
    std::string lower = th::util::ToLowerASCII(text.substr(0, 8));
    FUZZ_CHECK(lower.starts_with("http://") || lower.starts_with("https://"), "another scheme passed");
  }

  std::string escaped = EscapeStrayPercent(text);
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%') {
      FUZZ_CHECK(i + 2 < escaped.size() && Hex(escaped[i + 1]) && Hex(escaped[i + 2]), "a stray % is left");
    }
  }
  FUZZ_CHECK(escaped.size() >= text.size(), "the escape lost bytes");

  const std::string origin = AppOrigin(27333);
  switch (JudgeNavigation(text, origin, true)) {
    case NavigationVerdict::kAllow:
      FUZZ_CHECK(text == "about:blank" || text == "about:srcdoc" ||
                     SameOrigin(text.starts_with("blob:") ? text.substr(5) : text, origin),
                 "another origin allowed");
      break;
    case NavigationVerdict::kOpenOutside:
      FUZZ_CHECK(static_cast<bool>(checked), "a refused address goes to the opener");
      break;
    case NavigationVerdict::kRefuse:
      break;
  }
  return 0;
}
