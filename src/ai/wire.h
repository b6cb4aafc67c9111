// Internal pieces shared by the provider client and its two protocols. Not for use
// outside src/ai.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "ai/errors.h"
#include "ai/sse.h"
#include "dl/client.h"

namespace th::ai {

// Returned by a body consumer to end the reading early; not a failure.
extern const th::Error errStopRead;

inline constexpr size_t kMaxErrorBody = 64 * 1024;  // read of a refusal's body
inline constexpr size_t kMaxBody = 32u << 20;       // readAll
// A streamed reply as a whole: far beyond any real reply, so that a provider that
// never stops cannot fill the memory.
inline constexpr size_t kMaxStream = 256u << 20;

// The APIError of a refusal: status, the reply's headers and (at most 64 KiB of) body.
APIError apiError(int status, const dl::Headers& headers, std::string_view body,
                  std::string_view key);
// The APIError of an error object found inside a successful reply, with its status
// taken from its type (OpenAI-style table) and InStream set.
APIError oaiStreamError(std::string_view raw, std::string_view key);
// The same for the Anthropic style (its error-type table).
APIError claudeStreamError(std::string_view raw, std::string_view key);

// The APIError of an error document that came whole where an event stream was asked
// for: a successful reply (`status`) whose body is a JSON object with an "error"
// member. Its status stays the reply's, so it is never retried. None for anything else.
std::optional<APIError> documentError(int status, std::string_view body, std::string_view key);

// The error of a successful reply to a streamed request whose body (its start, `head`)
// is no event stream and no error document (see documentError): the provider's own text
// once, its start cut to 200 characters and cleaned of control and invisible characters
// and runs of white space, key masked, or that the body was empty. None when the body
// opens as an event stream: its early end is the connection's failure. The error carries
// no network or provider detail, so it is not retried: the same request would get the
// same answer.
std::optional<th::Error> notEventsError(std::string_view head, std::string_view key);

// Tool-call argument text to (compact object, reason); reason empty when good.
std::pair<std::string, std::string> parseArgs(std::string_view text);
// The string a raw JSON string holds, else "". `raw` is a value taken from a checked
// document (rawjson::Valid).
std::string rawText(std::string_view raw);
// The compact form of raw JSON when it is an object, else "{}".
std::string jsonObjectOr(std::string_view raw);

// The outcome of one HTTP exchange.
struct exchangeResult {
  bool head2xx = false;  // a successful head arrived: a failure is a read error
  int status = 0;        // the reply's status, when a head arrived
  std::optional<th::Error> err;
};

// Sends `req` through `http`. A 2xx reply's body goes to `on_body` piece by piece; any
// other status becomes an APIError from at most 64 KiB of its body. A transport
// failure before the head is ErrCanceled when `req.stop` was requested, else a
// NetError with the transport's text (key masked). After a 2xx head a failure is
// returned as it came (see cutErr); errStopRead from `on_body` is a normal end.
exchangeResult exchange(dl::Client& http, const dl::HttpRequest& req, std::string_view key,
                        const std::function<Status(std::string_view)>& on_body);

// Collects a whole reply body of at most 32 MiB; a longer one fails with "响应太大".
struct readAll {
  std::string* out;
  Status operator()(std::string_view chunk) const;
};

// A GET whose whole body is read (model lists). Errors are those of exchange; a failed
// read becomes ErrCanceled when `req.stop` was requested, else a NetError.
th::Result<std::string> getAll(dl::Client& http, const dl::HttpRequest& req, std::string_view key);

// The error to report for a failed read of a reply body.
th::Error cutErr(std::stop_token stop, const watchdog& wd, const th::Error& err,
                 std::string_view key);

// The error of an attempt not made because its idle watchdog could not be started.
th::Error noWatchdog(const th::Error& cause);

// One request of one attempt: a stop source of its own (a child of the caller's,
// stopped when the attempt ends) and the idle watchdog that stops it.
struct attempt {
  attempt(std::stop_token caller, Duration limit);
  ~attempt();
  attempt(const attempt&) = delete;
  attempt& operator=(const attempt&) = delete;

  std::stop_source src;
  std::optional<std::stop_callback<std::function<void()>>> fwd;
  std::optional<watchdog> wd;
};

// The body consumer of a streamed reply: kicks the watchdog, bounds the total and
// cuts the body into events.
struct sseBody {
  sseBody(watchdog& wd, sseReader::EventFn on_event);
  Status operator()(std::string_view chunk);
  Status finish() { return reader.Finish(on_event); }

  watchdog& wd;
  sseReader reader;
  sseReader::EventFn on_event;
  size_t total = 0;
  // The first bytes of the body (at most kMaxErrorBody): a provider may answer a
  // streamed request with a plain error document instead of events.
  std::string head;
};

}  // namespace th::ai
