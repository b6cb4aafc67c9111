/*
 * Turns request bodies and path values into argument text, and runs operations for Server.
 * callerOf classifies the request, and Do checks permission before it builds the arguments. Do
 * then runs the operation under a client watch and writes its error, raw text or JSON value. The
 * route factories bind an operation name to Do with one of the builders.
 */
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

Result<ops::RawValue> ParseBody(std::string_view body) {
  if (util::TrimSpace(body).empty()) return ops::RawValue::Object();
  ops::RawValue v;
  ops::RawParseError err;
  if (ops::ParseRaw(body, &v, &err)) return v;
  // The two count kinds share the generic message with the syntax error, carrying the parser's own
  // reason.
  switch (err.kind) {
    case ops::RawParseError::Kind::kBadUTF8:
      return Error(std::string(kBadUTF8), 400);
    case ops::RawParseError::Kind::kTooDeep:
      return Error("JSON 嵌套太深", 400);
    case ops::RawParseError::Kind::kTrailing:
      return Error("参数不是合法的 JSON：对象后面还有多余内容");
    case ops::RawParseError::Kind::kSyntax:
    case ops::RawParseError::Kind::kTooManyValues:  // no count is bounded here
    case ops::RawParseError::Kind::kTooManyItems:
      break;
  }
  return Error("参数不是合法的 JSON：" + err.message);
}

Result<std::string> RequestArgs(const OrderedJson& object) {
  Result<std::string> text = util::DumpStrict(object);
  if (!text) return Error(std::string(kBadUTF8), 400);
  return text;
}

Result<ops::RawValue> ReadBodyObject(Exchange& ex, size_t limit) {
  Result<std::string> body = ex.ReadBody(limit);
  if (!body) return body.error();
  Result<ops::RawValue> v = ParseBody(*body);
  if (!v) return v.error();
  // A body that is the literal null is treated like an empty body.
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
    // A loopback request counts as the UI only when the browser marks it same-origin; any other
    // loopback client, including one sending no Sec-Fetch-Site header, is the API source.
    c.Source = req.Header("Sec-Fetch-Site") == "same-origin" ? std::string(ops::kSourceUI)
                                                             : std::string(ops::kSourceAPI);
    c.Actor = "本机";
    c.Local = true;
  } else {
    c.Source = std::string(ops::kSourceLAN);
    // A LAN caller's actor is the peer address without its port.
    c.Actor = splitHostPort(req.remote_addr).first;
    c.Local = false;
  }
  return c;
}

void Server::Do(Exchange& ex, std::string_view op, const Builder& build) {
  ops::Caller caller = callerOf(ex.req);
  // The check comes before the builder, so a refused request's body is never read or parsed.
  if (Status s = ops_.Check(caller, op); !s) return writeErrCoded(ex.res, s.error());
  std::string args;
  if (build) {
    Result<std::string> built = build();
    if (!built) return writeErrCoded(ex.res, built.error());
    args = std::move(*built);
  }
  // The run's context ends when the client goes away.
  std::unique_ptr<ClientWatch::Handle> watching = watch_.Watch(ex.req.fd, ex.stop_source());
  ops::DoResult r = ops_.DoText(ops::Context{.stop = ex.stop()}, op, args, caller);
  // The registration ends right after the run and before the reply is written, so it is gone
  // before the handler returns.
  watching.reset();
  if (!r.ok()) return writeErrCoded(ex.res, *r.err);
  // Text the operation already encoded is written unchanged; otherwise the value is serialised.
  if (r.text) return writeRawJSON(ex.res, std::move(r.text));
  writeJSON(ex.res, r.value);
}

std::unique_ptr<ClientWatch::Handle> Server::WatchClient(Exchange& ex) {
  return watch_.Watch(ex.req.fd, ex.stop_source());
}

Builder Server::args(OrderedJson object) {
  return [object = std::move(object)]() -> Result<std::string> { return RequestArgs(object); };
}

Builder Server::instArg(Exchange& ex) { return args(OrderedJson{{"inst", ex.PathValue("name")}}); }

Builder Server::bodyArgs(Exchange& ex, std::vector<std::pair<std::string, std::string>> pairs) {
  // ex is captured by reference, so the builder is only valid while the request runs, as it does
  // inside Do. The given pairs overwrite any body key of the same name, so the body cannot change
  // the path's inst.
  return [&ex, pairs = std::move(pairs)]() -> Result<std::string> {
    Result<ops::RawValue> v = ReadBodyObject(ex, kMaxJSONBody);
    if (!v) return v.error();
    for (const auto& [key, value] : pairs) {
      if (!util::ValidUTF8(value)) return Error(std::string(kBadUTF8), 400);
      v->Set(key, ops::RawValue::String(value));
    }
    return ops::EncodeRaw(*v);
  };
}

Handler Server::opRoute(std::string_view op) {
  return [this, op = std::string(op)](Exchange& ex) { Do(ex, op); };
}

Handler Server::bodyRoute(std::string_view op) {
  return [this, op = std::string(op)](Exchange& ex) { Do(ex, op, bodyArgs(ex, {})); };
}

Handler Server::instRoute(std::string_view op) {
  return [this, op = std::string(op)](Exchange& ex) { Do(ex, op, instArg(ex)); };
}

Handler Server::instBodyRoute(std::string_view op) {
  return [this, op = std::string(op)](Exchange& ex) {
    Do(ex, op, bodyArgs(ex, {{"inst", ex.PathValue("name")}}));
  };
}

}  // namespace th::web
