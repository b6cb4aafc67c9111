// The companion link as the mod may send it: frames cut anywhere, and the payloads of
// WELCOME, ERROR, EVENT, STATUS, RESPONSE and END read as the client reads them.
//
// Invariants: a frame read is at most 65535 bytes and writes back to the same bytes;
// every decoded text is valid UTF-8 without control characters and within the kept
// length; decoded records encode again without failing.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "companion/frames.h"
#include "companion/records.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using namespace th;
using namespace th::companion;

void CheckText(const std::string& s) {
  FUZZ_CHECK(util::ValidUTF8(s), "texts are valid UTF-8");
  FUZZ_CHECK(util::RuneCount(s) <= kMaxModText, "texts are cut");
  for (unsigned char c : s) FUZZ_CHECK(c >= 0x20 && c != 0x7f, "no control characters");
}

void CheckCompanion(const Companion& c) {
  CheckText(c.name);
  CheckText(c.owner);
  (void)util::Dump(ToJson(c));
}

void Decode(const Frame& f) {
  switch (f.type) {
    case kWelcome: {
      auto parts = ParseWelcome(f.payload);
      if (!parts) return;
      if (auto w = DecodeWelcome(parts->json)) {
        CheckText(w->mod);
        for (const auto& op : w->ops) CheckText(op);
        for (const auto& c : w->companions) CheckCompanion(c);
        if (w->config) {
          for (const auto& p : w->config->problems) CheckText(p);
          (void)util::Dump(ToJson(*w->config));
        }
      }
      return;
    }
    case kError: {
      Error e = ModErrorOf(f.payload);
      FUZZ_CHECK(e.DetailOf<ModError>() != nullptr, "an ERROR is a ModError");
      CheckText(e.DetailOf<ModError>()->Msg);
      return;
    }
    case kEvent:
      if (auto e = DecodeEvent(f.payload)) {
        CheckText(e->event);
        CheckText(e->reason);
        if (e->info) CheckCompanion(*e->info);
        if (e->task) (void)util::Dump(ToJson(static_cast<const Task&>(*e->task)));
      }
      return;
    case kStatus:
      if (auto s = DecodeStatus(f.payload)) {
        for (const auto& c : s->companions) CheckCompanion(c);
      }
      return;
    case kResponse:
      if (auto r = DecodeResponse(f.payload)) {
        (void)ResponseID(*r);
        CheckText(r->error);
        if (!r->ok) CheckText(OpErrorOf("op", *r).message());
      }
      return;
    case kEnd:
      CheckText(CleanModText(f.payload));
      return;
    default:
      return;
  }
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
      FUZZ_CHECK(f.error().Is(ErrEOF) || f.error().Is(ErrUnexpectedEOF),
                 "only the end stops reading");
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
  // A payload given straight to each reader, without a frame around it.
  for (uint8_t type : {kWelcome, kError, kEvent, kStatus, kResponse, kEnd}) {
    Decode(Frame{.type = type, .payload = stream});
  }
  return 0;
}
