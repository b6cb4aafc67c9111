// The JSON-RPC messages an MCP client sends, one or in a batch, with the protocol header.
//
// Invariants: a body is read or refused with a 400 or 413 error; a batch read holds 1 to
// kMaxBatch messages; every message gets a request or an answer; an answer with a reply encodes
// to JSON with "jsonrpc":"2.0" and an error code, and is 400 (or 202 with no reply); an
// id is echoed only when it is usable; a request has a method, a usable id, and a
// protocol version that is one this server speaks or none.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "mcp/message.h"
#include "util/json.h"

namespace {

void Check(const th::mcp::Decoded& d) {
  using namespace th::mcp;
  if (d.request) {
    FUZZ_CHECK(!d.request->method.empty(), "a request has a method");
    FUZZ_CHECK(validID(d.request->id), "a request has a usable id");
    FUZZ_CHECK(d.request->version.empty() || KnownVersion(d.request->version),
               "a request names a version this server speaks");
    return;
  }
  if (!d.answer.reply) {
    FUZZ_CHECK(d.answer.status == 202, "no reply is a 202");
    return;
  }
  FUZZ_CHECK(d.answer.status == 400, "a refused message is a 400");
  const Reply& r = *d.answer.reply;
  FUZZ_CHECK(r.error.has_value() && !r.result.has_value(), "a refusal is an error");
  FUZZ_CHECK(r.id.empty() || validID(r.id), "only a usable id is echoed");
  auto j = th::util::ParseJSON(EncodeReply(r));
  FUZZ_CHECK(j.ok(), "the reply is JSON");
  FUZZ_CHECK((*j)["jsonrpc"] == "2.0", "the reply says jsonrpc 2.0");
  FUZZ_CHECK((*j)["error"]["code"].is_number_integer(), "the error has a code");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string version_header = in.ConsumeRandomLengthString(16);
  const std::string body = in.ConsumeRemainingBytesAsString();
  auto header = [&](std::string_view name) {
    return name == "MCP-Protocol-Version" ? version_header : std::string();
  };
  th::mcp::Body read = th::mcp::ReadBody(body);
  if (read.refused) {
    const th::mcp::Answer& a = *read.refused;
    FUZZ_CHECK(a.reply && a.reply->error && a.reply->id.empty(), "a refused body has an error");
    FUZZ_CHECK(a.status == 400 || a.status == 413, "a refused body is a 400 or a 413");
    return 0;
  }
  const th::ops::RawValue& doc = read.doc;
  if (read.batch) {
    FUZZ_CHECK(doc.kind == th::ops::RawValue::Kind::kArray, "a batch is an array");
    FUZZ_CHECK(!doc.items.empty() && doc.items.size() <= th::mcp::kMaxBatch,
               "a batch holds 1 to kMaxBatch messages");
    for (const auto& item : doc.items) Check(th::mcp::DecodeMessage(item, true, header));
  } else {
    Check(th::mcp::DecodeMessage(doc, false, header));
  }
  return 0;
}
