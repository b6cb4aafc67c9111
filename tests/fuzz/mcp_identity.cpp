// What an MCP client says of itself: its clientInfo object and its Authorization header.
//
// Invariants: a cleaned name is valid UTF-8, at most `max` characters plus the ellipsis,
// holds no control character, no white space at either end and no two blanks in a row;
// cleaning twice changes nothing more; an identity's parts are cleaned to their limits;
// a bearer token has no white space at either end.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "mcp/client.h"
#include "util/text.h"

namespace {

void CheckClean(const std::string& out, size_t max) {
  FUZZ_CHECK(th::util::ValidUTF8(out), "a cleaned name is UTF-8");
  FUZZ_CHECK(th::util::RuneCount(out) <= max + 1, "a cleaned name keeps its limit");
  FUZZ_CHECK(th::util::TrimSpace(out).size() == out.size(), "no blank at either end");
  FUZZ_CHECK(out.find("  ") == std::string::npos, "no two blanks in a row");
  for (unsigned char c : out) FUZZ_CHECK(c >= 0x20 && c != 0x7F, "no control character");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t max = in.ConsumeIntegralInRange<size_t>(0, 64);
  const std::string text = in.ConsumeRandomLengthString(512);
  const std::string out = th::mcp::cleanName(text, max);
  CheckClean(out, max);
  if (!out.ends_with("…")) {
    FUZZ_CHECK(th::mcp::cleanName(out, max) == out, "cleaning twice changes nothing");
  }

  const std::string raw = in.ConsumeRemainingBytesAsString();
  th::mcp::Identity id = th::mcp::parseIdentity(raw);
  CheckClean(id.Name, 40);
  CheckClean(id.Title, 40);
  CheckClean(id.Version, 24);
  FUZZ_CHECK(!id.actor().empty(), "an actor always has a name");

  const std::string token = th::mcp::bearer(raw);
  FUZZ_CHECK(th::util::TrimSpace(token).size() == token.size(), "a token is trimmed");
  return 0;
}
