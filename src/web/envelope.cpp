/*
 * Builds the JSON reply envelope. A success wraps an already encoded result between a fixed head
 * and tail; a failure encodes a small error object. writeJSON and writeErrCoded only encode the
 * result or pick the status, then hand off to writeRawJSON and writeErr.
 */
#include "web/envelope.h"

#include "ops/error.h"
#include "web/http.h"

namespace th::web {

namespace {
constexpr const char* kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kHead = "{\"ok\":true,\"data\":", kTail = "}\n";
}  // namespace

void writeJSON(Response& res, const OrderedJson& result) { writeRawJSON(res, util::Dump(result)); }

void writeRawJSON(Response& res, std::string_view encoded_result) {
  const std::string_view data = encoded_result.empty() ? std::string_view("null") : encoded_result;
  // One allocation of the final size: a list of hundreds of servers is a large body.
  std::string body;
  body.reserve(kHead.size() + data.size() + kTail.size());
  body.append(kHead).append(data).append(kTail);
  res.status = 200;
  res.SetContent(std::move(body), kJSONType);
}

void writeRawJSON(Response& res, std::shared_ptr<const std::string> encoded_result) {
  // An empty shared text goes through the view overload, which writes null.
  if (encoded_result->empty()) return writeRawJSON(res, std::string_view());
  res.status = 200;
  res.SetContent(std::string(kHead), kJSONType);
  // The body goes out in three pieces: the head in body, the shared text by view, and the tail in
  // body_end. shared_owner keeps the text alive for the view; moving the pointer does not move the
  // string.
  res.shared_body = std::string_view(*encoded_result);
  res.shared_owner = std::move(encoded_result);
  res.body_end = std::string(kTail);
}

void writeErr(Response& res, int status, const th::Error& err) {
  OrderedJson j;
  j["ok"] = false;
  j["error"] = err.message();
  // The first non-empty hint along the chain of wrapped errors.
  if (std::string hint = err.hint(); !hint.empty()) j["hint"] = hint;
  res.status = status;
  res.SetContent(util::Dump(j) + "\n", kJSONType);
}

void writeErrCoded(Response& res, const th::Error& err) { writeErr(res, ops::CodeOf(err), err); }

}  // namespace th::web
