// The voice-bridge link as the mod may send it: frames cut anywhere, and the payloads of
// WELCOME, STATUS, ERROR and END read as the client reads them; and exclusion texts as
// the page may send them.
//
// Invariants: a frame read is at most 4096 bytes and writes back to the same bytes; mod
// texts are valid UTF-8 without control characters and within the kept length; a
// normalised exclusion list normalises to itself and holds none of the forbidden
// characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "bridge/config.h"
#include "bridge/frames.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace th;
using namespace th::bridge;

void CheckText(const std::string& s) {
  FUZZ_CHECK(util::ValidUTF8(s), "texts are valid UTF-8");
  FUZZ_CHECK(util::RuneCount(s) <= kMaxModText, "texts are cut");
  for (unsigned char c : s) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control characters");
}

void Decode(const Frame& f) {
  switch (f.type) {
    case kWelcome:
      if (auto w = ParseWelcome(f.payload)) {
        FUZZ_CHECK(f.payload.size() >= 11, "short WELCOMEs are refused");
        CheckText(w->modVersion);
      }
      return;
    case kStatus:
      if (auto s = ParseStatus(f.payload)) {
        FUZZ_CHECK(f.payload.size() >= 25, "short STATUSes are refused");
        (void)ToJson(*s).dump();
      }
      return;
    case kError: {
      Error e = ModErrorOf(f.payload);
      FUZZ_CHECK(e.DetailOf<ModError>() != nullptr, "an ERROR is a ModError");
      CheckText(e.DetailOf<ModError>()->Msg);
      return;
    }
    case kEnd:
      CheckText(CleanModText(f.payload));
      return;
    default:
      return;
  }
}

void CheckExclude(const std::string& typed) {
  auto once = NormalizeExclude(typed);
  if (!once) return;
  FUZZ_CHECK(once->size() <= 512, "bounded");
  for (char c : *once)
    FUZZ_CHECK(c != '\\' && c != '=' && c != '#' && c != '\n', "safe characters");
  auto twice = NormalizeExclude(*once);
  FUZZ_CHECK(twice && *twice == *once, "normalising is stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::string stream = in.ConsumeRemainingBytesAsString();
  size_t pos = 0;
  ReadFunc read = [&](char* buf, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, step, stream.size() - pos});
    std::copy_n(stream.data() + pos, k, buf);
    pos += k;
    return k;
  };
  for (;;) {
    const size_t start = pos;
    auto f = ReadFrame(read);
    if (!f) {
      FUZZ_CHECK(f.error().Is(ErrEOF) || f.error().Is(ErrUnexpectedEOF) ||
                     f.error().message().starts_with("帧太长："),
                 "only the end or a long frame stops reading");
      break;
    }
    FUZZ_CHECK(f->payload.size() <= kMaxPayload, "payloads are bounded");
    std::string again;
    FUZZ_CHECK(WriteFrame(
                   [&](std::string_view b) {
                     again = b;
                     return Ok();
                   },
                   f->type, f->payload),
               "a frame read can be written");
    FUZZ_CHECK(again.substr(4) == stream.substr(start + 4, pos - start - 4), "same payload");
    FUZZ_CHECK(again[0] == stream[start] && again.substr(2, 2) == stream.substr(start + 2, 2),
               "same header but the reserved byte");
    Decode(*f);
  }
  for (uint8_t type : {kWelcome, kStatus, kError, kEnd})
    Decode(Frame{.type = type, .payload = stream});
  CheckExclude(stream);
  return 0;
}
