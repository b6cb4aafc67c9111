// Reading a request body for an operation or a handler: the first JSON value of the body,
// numbers kept exactly as written.
//
// The operation call itself (Server::Do and the builders args, instArg and bodyArgs)
// lives on Server; these are the body readers they and the direct handlers share.
// Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "ops/args.h"
#include "ops/raw_json.h"
#include "util/result.h"

namespace th::web {

class Exchange;

// Reads the first JSON value of `body` (anything after it is ignored). Errors carry no
// code: "参数不是合法的 JSON：<reason>" for an empty body or text that is not JSON.
Result<ops::RawValue> FirstJSONValue(std::string_view body);

// The body as a JSON object: null counts as an empty object; another kind of value is
// "参数应为 JSON 对象". Reads at most `limit` bytes (413 "请求太大" beyond).
Result<ops::RawValue> ReadBodyObject(Exchange& ex, size_t limit);

// Decodes the request body into a record with a FromArgs function (ops/args.h): exact
// key names, unknown keys ignored, null leaves the record unchanged. The reader's
// errors carry no code except 413 for a body over `limit`; callers choose the status.
template <typename T>
Status readJSON(Exchange& ex, T* record, size_t limit);

namespace call_detail {
Result<std::string> ReadObjectText(Exchange& ex, size_t limit);
}

template <typename T>
Status readJSON(Exchange& ex, T* record, size_t limit) {
  Result<std::string> text = call_detail::ReadObjectText(ex, limit);
  if (!text) return text.error();
  return ops::Args(*text).Bind(record);
}

}  // namespace th::web
