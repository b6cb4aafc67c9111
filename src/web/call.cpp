#include "web/call.h"


#include "ops/error.h"
#include "ops/normalize.h"
#include "ops/registry.h"
#include "util/text.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/guard.h"
#include "web/server.h"

namespace th::web {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value at the start of `text` (after white space), found
// by bracket depth outside strings; the whole text when the value does not end.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i])) ++i;
  if (i == text.size()) return text.size();
  char c = text[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char ch = text[i];
      if (in_string) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
      } else if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return text.size();
  }
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  // A number or a literal ends at white space or a structural character.
  while (i < text.size() && !IsSpace(text[i]) &&
         std::string_view("{}[],:\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

}  // namespace

Result<ops::RawValue> FirstJSONValue(std::string_view body) {
  ops::RawValue v;
  ops::RawParseError err;
  if (!ops::ParseRaw(body.substr(0, FirstValueEnd(body)), &v, &err)) {
    return Error("参数不是合法的 JSON：" + err.message);
  }
  return v;
}

Result<ops::RawValue> ReadBodyObject(Exchange& ex, size_t limit) {
  Result<std::string> body = ex.ReadBody(limit);
  if (!body) return body.error();
  Result<ops::RawValue> v = FirstJSONValue(*body);
  if (!v) return v.error();
  if (v->is_null()) return ops::RawValue::Object();
  if (!v->is_object()) return Error("参数应为 JSON 对象");
  return v;
}

namespace call_detail {
Result<std::string> ReadObjectText(Exchange& ex, size_t limit) {
  Result<ops::RawValue> v = ReadBodyObject(ex, limit);
  if (!v) return v.error();
  return ops::EncodeRaw(*v);
}
}  // namespace call_detail

ops::Caller Server::callerOf(const Request& req) {
  ops::Caller c;
  if (isLoopbackReq(req)) {
    c.Source = req.Header("Sec-Fetch-Site") == "same-origin"
                   ? std::string(ops::kSourceUI)
                   : std::string(ops::kSourceAPI);
    c.Actor = "本机";
    c.Local = true;
  } else {
    c.Source = std::string(ops::kSourceLAN);
    c.Actor = splitHostPort(req.remote_addr).first;
    c.Local = false;
  }
  return c;
}

void Server::Do(Exchange& ex, std::string_view op, const Builder& build) {
  ops::Caller caller = callerOf(ex.req);
  if (Status s = ops_.Check(caller, op); !s) return writeErrCoded(ex.res, s.error());
  std::string args;
  if (build) {
    Result<std::string> built = build();
    if (!built) return writeErrCoded(ex.res, built.error());
    args = std::move(*built);
  }
  // The run's context ends when the client goes away.
  std::unique_ptr<ClientWatch::Handle> watching = watch_.Watch(ex.req.fd, ex.stop_source());
  ops::DoResult r = ops_.Do(ops::Context{.stop = ex.stop()}, op, args, caller);
  watching.reset();
  if (!r.ok()) return writeErrCoded(ex.res, *r.err);
  writeJSON(ex.res, r.value);
}

Builder Server::args(OrderedJson object) {
  return
      [object = std::move(object)]() -> Result<std::string> { return ops::ArgsOf(object).text(); };
}

Builder Server::instArg(Exchange& ex) { return args(OrderedJson{{"inst", ex.PathValue("name")}}); }

Builder Server::bodyArgs(Exchange& ex, std::vector<std::pair<std::string, std::string>> pairs) {
  return [&ex, pairs = std::move(pairs)]() -> Result<std::string> {
    Result<ops::RawValue> v = ReadBodyObject(ex, kMaxJSONBody);
    if (!v) return v.error();
    for (const auto& [key, value] : pairs) v->Set(key, ops::RawValue::String(value));
    return ops::EncodeRaw(*v);
  };
}

}  // namespace th::web
