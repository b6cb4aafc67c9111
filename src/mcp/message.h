// JSON-RPC messages of the MCP endpoint: the protocol versions, the replies, and the
// decoding of one message into a request (or the error answer it earns), which needs
// nothing of the service.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/raw_json.h"
#include "util/json.h"

namespace th::mcp {

// The protocol versions this server speaks, newest first.
const std::vector<std::string>& Versions();
inline constexpr std::string_view kModernVersion = "2026-07-28";
bool KnownVersion(std::string_view v);
// Known and not the stateless newest one.
bool LegacyVersion(std::string_view v);
// Ten characters, "-" as the 5th and 8th, digits elsewhere.
bool DateVersion(std::string_view v);

struct RPCErr {
  int code = 0;
  std::string message;
  std::optional<OrderedJson> data;
};

// One JSON-RPC answer: `id` is raw JSON text ("" leaves it out).
struct Reply {
  std::string id;
  std::optional<OrderedJson> result;
  std::optional<RPCErr> error;
};
std::string EncodeReply(const Reply& r);

// A reply and its HTTP status; no reply is a 202 without a body.
struct Answer {
  std::optional<Reply> reply;
  int status = 200;
  std::string session;  // a session made while answering
};
Answer Fail(std::string id, int status, int code, std::string message,
            std::optional<OrderedJson> data = std::nullopt);

// A request that passed the message checks.
struct Request {
  std::string id;  // raw JSON
  std::string method;
  ops::RawValue params = ops::RawValue::Object();
  ops::RawValue meta = ops::RawValue::Object();
  std::string version;  // the protocol version named in `_meta`; "" when none
};

// Whether raw JSON is a usable request id: a string, or a number.
bool validID(std::string_view raw);

// The most messages one batch may hold.
inline constexpr size_t kMaxBatch = 64;
// The most JSON values one body may hold. A value of the decoded tree takes some fifty
// times the bytes of its shortest text ("0,"), so a body of tiny values is refused while
// it is read: the tree then stays within a small multiple of the largest body, however
// many requests arrive at once. A real call holds far fewer values.
inline constexpr size_t kMaxBodyValues = 65536;

// A request body read as one message or a batch, or the error answer it gets (not JSON,
// an empty batch, a batch of more than kMaxBatch messages, more than kMaxBodyValues
// values). Reading stops at the first value past the bounds.
struct Body {
  ops::RawValue doc;
  bool batch = false;
  std::optional<Answer> refused;
};
Body ReadBody(std::string_view text);

// The -32022 answer for a version this server does not speak.
Answer Unsupported(const std::string& id, std::string_view requested);

// Checks one message (an element of a batch when `in_batch`) against the JSON-RPC rules
// and the MCP-Protocol-Version header (`header` gives a request header's value): a
// request to dispatch, or the answer it gets (an error, or no reply for notifications
// and responses).
struct Decoded {
  std::optional<Request> request;
  Answer answer;
};
Decoded DecodeMessage(const ops::RawValue& msg, bool in_batch,
                      const std::function<std::string(std::string_view)>& header);

}  // namespace th::mcp
