// What the stdio bridge reads: a line of standard input, an answer body whose id it may
// put back, the runtime file, header values.
//
// Invariants: a decoded line's params are an object or absent; an answer is relayed
// exactly when it is JSON, as one line, and an error reply with an id put back names
// one; a runtime file that reads has a usable pid and port; an escaped query component
// is safe in a header.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "ai/rawjson.h"
#include "fuzz_check.h"
#include "mcp/bridge/wire.h"
#include "util/text.h"

namespace bridge = th::mcp::bridge;
namespace rj = th::ai::rawjson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string id = in.PickValueInArray({"", "1", "\"a\"", "-2.5e3"});
  const std::string text = in.ConsumeRemainingBytesAsString();

  if (auto m = bridge::decodeLine(text)) {
    FUZZ_CHECK(m->params.empty() || rj::IsObject(m->params), "params are an object");
    FUZZ_CHECK(bridge::requestKey(m->id) == bridge::requestKey(bridge::requestKey(m->id)),
               "a request key is stable");
  }

  bridge::Restored r = bridge::withID(text, id);
  FUZZ_CHECK(r.text.has_value() == rj::Valid(text), "an answer is relayed exactly when it is JSON");
  if (r.text) {
    FUZZ_CHECK(rj::Valid(*r.text), "a relayed answer is JSON");
    FUZZ_CHECK(r.text->find('\n') == std::string::npos, "a relayed answer is one line");
    if (!id.empty() && rj::IsObject(*r.text) && !rj::Object(*r.text).GetExact("error").empty()) {
      FUZZ_CHECK(!rj::IsNull(rj::Object(*r.text).GetExact("id")), "an error reply names an id");
    }
  }

  if (auto rt = bridge::parseRuntime(text)) {
    FUZZ_CHECK(rt->pid > 0 && rt->port >= 1 && rt->port <= 65535, "a usable runtime file");
  }

  const std::string q = th::util::QueryEscape(text);
  FUZZ_CHECK(bridge::headerSafe(q), "an escaped component is safe in a header");
  FUZZ_CHECK(q.find(' ') == std::string::npos, "an escaped component has no blank");
  return 0;
}
