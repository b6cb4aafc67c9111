// The AI client's readers of provider replies: the event-stream reader, the span-based
// JSON reader, tool-call arguments and error bodies.
//
// Invariants: the same bytes cut at any points give the same events and the same error
// as when fed whole; no event's data outgrows the line limit; a checked JSON value stays
// valid when compacted, compacting twice changes nothing, and every string in it decodes
// to valid UTF-8; tool-call arguments always come out as one JSON object, unchanged
// only when they were usable; an error body never yields a message over 500 characters
// (plus "…") or holding the key; an error document in a successful reply is never
// retried; a body that is no event stream is quoted briefly, as UTF-8, without the key.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "ai/rawjson.h"
#include "ai/sse.h"
#include "ai/wire.h"
#include "fuzz_check.h"
#include "util/text.h"

namespace {

using th::ai::sseReader;
namespace rawjson = th::ai::rawjson;

constexpr size_t kLimit = 64;
constexpr char kKey[] = "sk-fuzz-key";

struct Read {
  std::vector<std::pair<std::string, std::string>> events;
  std::string err;
};

Read Feed(std::string_view bytes, const std::vector<size_t>& cuts) {
  Read r;
  sseReader reader(kLimit);
  auto on = [&](const th::ai::sseEvent& e) -> th::Status {
    FUZZ_CHECK(e.data.size() <= kLimit, "event data within the limit");
    r.events.emplace_back(std::string(e.name), std::string(e.data));
    return th::Ok();
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    cut = std::min(cut, bytes.size());
    if (cut < at) continue;
    if (auto st = reader.Feed(bytes.substr(at, cut - at), on); !st) {
      r.err = st.error().message();
      return r;
    }
    at = cut;
  }
  if (auto st = reader.Feed(bytes.substr(at), on); !st) {
    r.err = st.error().message();
    return r;
  }
  if (auto st = reader.Finish(on); !st) r.err = st.error().message();
  return r;
}

void CheckStrings(std::string_view v) {
  std::vector<std::string_view> todo = {v};
  std::string s;
  while (!todo.empty()) {
    std::string_view x = todo.back();
    todo.pop_back();
    if (rawjson::IsString(x)) {
      FUZZ_CHECK(rawjson::DecodeString(x, &s), "a string decodes");
      FUZZ_CHECK(th::util::ValidUTF8(s), "decoded text is UTF-8");
    } else if (rawjson::IsObject(x)) {
      for (const auto& [k, val] : rawjson::Object(x).members()) todo.push_back(val);
    } else if (rawjson::IsArray(x)) {
      for (std::string_view e : rawjson::Elements(x)) todo.push_back(e);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<size_t> cuts;
  for (int i = in.ConsumeIntegralInRange(0, 8); i > 0; i--) cuts.push_back(in.ConsumeIntegralInRange<size_t>(0, 512));
  std::sort(cuts.begin(), cuts.end());
  std::string bytes = in.ConsumeRemainingBytesAsString();

  Read whole = Feed(bytes, {});
  Read pieces = Feed(bytes, cuts);
  FUZZ_CHECK(whole.err == pieces.err, "the same error however the bytes are cut");
  FUZZ_CHECK(whole.events == pieces.events, "the same events however the bytes are cut");

  std::string_view text = bytes;
  if (rawjson::Valid(text)) {
    std::string compact = rawjson::compactJSON(text);
    FUZZ_CHECK(rawjson::Valid(compact), "compact form stays valid");
    FUZZ_CHECK(rawjson::compactJSON(compact) == compact, "compacting twice changes nothing");
    CheckStrings(rawjson::Trim(text));
  }
  auto [args, bad] = th::ai::parseArgs(text);
  FUZZ_CHECK(rawjson::Valid(args) && rawjson::IsObject(args), "arguments are one object");
  if (bad.empty() && !th::util::TrimSpace(text).empty()) {
    FUZZ_CHECK(args == rawjson::compactJSON(th::util::TrimSpace(text)), "usable arguments kept");
  }
  th::ai::APIError e = th::ai::apiError(400, {{"Retry-After", bytes.substr(0, 16)}}, bytes, kKey);
  FUZZ_CHECK(th::util::RuneCount(e.Message) <= 501, "message cut to 500 characters");
  FUZZ_CHECK(e.Message.find(kKey) == std::string::npos, "no key in the message");
  FUZZ_CHECK(e.RetryAfter.count() >= 0, "no negative wait");
  if (auto doc = th::ai::documentError(200, bytes, kKey)) {
    FUZZ_CHECK(doc->Status == 200 && !doc->Retryable(), "an error document is never retried");
    FUZZ_CHECK(th::util::RuneCount(doc->Message) <= 501, "document message cut to 500 characters");
    FUZZ_CHECK(doc->Message.find(kKey) == std::string::npos, "no key in the document message");
  }
  if (auto shown = th::ai::notEventsError(bytes, kKey)) {
    const std::string& m = shown->message();
    FUZZ_CHECK(th::util::RuneCount(m) <= 220, "a body that is no stream is quoted in 200 characters");
    FUZZ_CHECK(th::util::ValidUTF8(m), "the quoted body is UTF-8");
    FUZZ_CHECK(m.find(kKey) == std::string::npos, "no key in the quoted body");
  }
  return 0;
}
