// Reading a request body for an operation or a handler: one JSON value, numbers kept
// exactly as written; and encoding request values as arguments without trusting them.
//
// The operation call itself (Server::Do and the builders args, instArg and bodyArgs)
// lives on Server; these are the body readers they and the direct handlers share.
// Stateless; any thread. Every entry point takes any bytes and answers with an error
// value: nothing a client sends can throw out of here or stop the program.
#pragma once

#include <string>
#include <string_view>

#include "ops/args.h"
#include "ops/raw_json.h"
#include "util/result.h"

namespace th::web {

class Exchange;

// The answer to a request that carries bytes that are not UTF-8 where text belongs.
inline constexpr std::string_view kBadUTF8 = "请求里有无效的 UTF-8 字符";

// Reads `body` as one JSON value (white space around it allowed; empty or white space
// only is the empty object). Text that is not JSON fails without a code (it counts as
// 400): "参数不是合法的 JSON：对象后面还有多余内容" for bytes after the value, else
// "参数不是合法的 JSON：<reason>". A body no handler may accept in any form fails with
// code 400: kBadUTF8, or "JSON 嵌套太深" past ops::kMaxJSONDepth levels.
Result<ops::RawValue> ParseBody(std::string_view body);

// Encodes values taken from the request (path values, queries, headers) as arguments;
// a text that is not valid UTF-8 is 400 kBadUTF8.
Result<std::string> RequestArgs(const OrderedJson& object);

// The body as a JSON object (ParseBody): null counts as an empty object; another kind
// of value is "参数应为 JSON 对象". Reads at most `limit` bytes (413 "请求太大" beyond).
Result<ops::RawValue> ReadBodyObject(Exchange& ex, size_t limit);

// Decodes the request body into a record with a FromArgs function (ops/args.h): exact
// key names, unknown keys ignored, null leaves the record unchanged. The reader's
// errors are those of ReadBodyObject; callers choose the status, and a coded error (413,
// or a 400 of ParseBody) is never to be taken for a missing body.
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
