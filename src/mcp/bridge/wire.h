// What the stdio bridge reads and writes, apart from any I/O: one input line decoded
// into the parts the forwarding needs, the request key of an id, the id given back to
// an answer that lost it, the runtime file of the running program, and the header value
// forms. (Event streams are cut into events by ai::sseReader.)
//
// Every function is pure and safe from any thread; none recurses over its input.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::mcp::bridge {

// The longest input line, event-stream line and answer body the bridge takes.
inline constexpr size_t kMaxLine = 64u << 20;

// One line of standard input, trimmed. A batch (a line that begins with "[") carries
// no id, method or params of its own.
struct Message {
  bool batch = false;
  std::string id;      // raw JSON of `id`; "" when absent
  std::string method;  // "" when absent or null
  std::string params;  // raw JSON object of `params`; "" when absent or null
};

// Decodes a non-batch line: a JSON object whose `method`, when present and not null,
// is a string and whose `params`, when present and not null, is an object. The error
// says what is wrong, for the -32700 answer.
Result<Message> decodeLine(std::string_view line);

// The key of a request in the in-flight table: the compact JSON of its id, or the id's
// bytes as they are when they are not JSON.
std::string requestKey(std::string_view raw_id);

// An answer body with the request's id put back where an error reply lost it.
struct Restored {
  std::optional<std::string> text;  // compact JSON; none when the body is not JSON
  std::string note;  // the endpoint's own refusal message, for the diagnostics
};
// `id` is the request's raw id ("" for a message without one).
Restored withID(std::string_view body, std::string_view id);

// The fields of the running program's runtime file that the bridge uses.
struct Runtime {
  int pid = 0;
  int port = 0;
};
// `v` must be 1, `port` within 1..65535 and `pid` above 0; else "运行时文件的格式不对".
Result<Runtime> parseRuntime(std::string_view text);

// Whether a text may be sent as a header value as it is: no control characters.
bool headerSafe(std::string_view value);

}  // namespace th::mcp::bridge
