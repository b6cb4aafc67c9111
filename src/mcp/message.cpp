/*
 * Turns request bodies into messages and builds replies. ReadBody parses a whole body under limits
 * on values and batch items into a Body, holding either the document or a ready refusal;
 * DecodeMessage then sorts each message into request, notification or response and, for a request,
 * takes out params and _meta and checks the version in _meta against the MCP-Protocol-Version
 * header. The version list, Fail, Unsupported and EncodeReply serve both steps and the layer
 * above.
 */
#include "mcp/message.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/text.h"

namespace th::mcp {

namespace {

using ops::RawValue;

// The _meta member whose presence marks a request as modern.
constexpr char kMetaVersion[] = "io.modelcontextprotocol/protocolVersion";

// Text in double quotes with escapes, as a message shows a value.
std::string Quoted(std::string_view s) { return ops::QuoteJSON(s); }

// The member of `_meta` and whether it is there and a string.
struct MetaString {
  std::string text;
  bool present = false;
  bool isString = false;
};
// Keeps an absent member apart from a present non-string one, so a numeric version is refused
// rather than read as missing.
MetaString metaString(const Request& r, std::string_view name) {
  const RawValue* v = r.meta.Find(name);
  if (v == nullptr) return {};
  return {.text = v->is_string() ? v->text : std::string(),
          .present = true,
          .isString = v->is_string()};
}

}  // namespace

const std::vector<std::string>& Versions() {
  // Listed newest first; Unsupported shows them in this order, and the version checks here all
  // draw on this one list.
  static const std::vector<std::string> kVersions = {"2026-07-28", "2025-11-25", "2025-06-18",
                                                     "2025-03-26", "2024-11-05"};
  return kVersions;
}

bool KnownVersion(std::string_view v) {
  const auto& all = Versions();
  return std::find(all.begin(), all.end(), v) != all.end();
}
// A legacy version is a known one other than the modern one.
bool LegacyVersion(std::string_view v) { return KnownVersion(v) && v != kModernVersion; }
bool DateVersion(std::string_view v) {
  // Checks only the shape: "2026-13-99" passes, "2026-7-28" does not; DecodeMessage relies on it
  // before comparing dates as strings.
  if (v.size() != 10 || v[4] != '-' || v[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

Answer Fail(std::string id, int status, int code, std::string message,
            std::optional<OrderedJson> data) {
  // status is the HTTP status to send with the reply; data, when given, becomes error.data.
  return Answer{.reply = Reply{.id = std::move(id),
                               .error = RPCErr{code, std::move(message), std::move(data)}},
                .status = status};
}

Answer Unsupported(const std::string& id, std::string_view requested) {
  // error.data lists the supported versions and echoes the requested one, so a client can choose
  // another.
  return Fail(id, 400, -32022,
              fmt::format("不支持协议版本 {}（Tarnhold 支持 {}）", Quoted(requested),
                          util::Join(Versions(), "、")),
              OrderedJson{{"supported", Versions()}, {"requested", requested}});
}

std::string EncodeReply(const Reply& r) {
  std::string out = R"({"jsonrpc":"2.0")";
  // id is raw JSON text spliced in as is: "7" gives "id":7 and "\"a\"" gives "id":"a"; an empty id
  // leaves the member out.
  if (!r.id.empty()) out += ",\"id\":" + r.id;
  if (r.result) out += ",\"result\":" + util::Dump(*r.result);
  // Members always come in the order jsonrpc, id, result, error.
  if (r.error) {
    OrderedJson e = {{"code", r.error->code}, {"message", r.error->message}};
    if (r.error->data) e["data"] = *r.error->data;
    out += ",\"error\":" + util::Dump(e);
  }
  return out + "}";
}

bool validID(std::string_view raw) {
  std::string_view t = util::TrimSpace(raw);
  if (t.empty()) return false;
  // Only the first character is checked: a quote, a minus or a digit passes; null, true, objects,
  // arrays and "" do not.
  return t.front() == '"' || t.front() == '-' || (t.front() >= '0' && t.front() <= '9');
}

Body ReadBody(std::string_view text) {
  // Blanks are trimmed first so that a body opening with " [" is still seen as a batch.
  text = util::TrimSpace(text);
  Body b{.batch = text.starts_with('[')};
  ops::RawParseError err;
  // The parser reports crossing either limit as its own error kind, answered 413 below.
  const ops::RawLimits limits{.max_values = kMaxBodyValues, .max_root_items = kMaxBatch};
  if (ops::ParseRaw(text, &b.doc, &err, limits)) {
    // A parsed "[]" is refused; any other batch is returned for answers item by item.
    if (b.batch && b.doc.items.empty()) b.refused = Fail("", 400, -32600, "批量请求是空的");
    return b;
  }
  // The document is reset so that a partly filled tree is never handed on.
  b.doc = RawValue{};
  if (err.kind == ops::RawParseError::Kind::kTooManyItems) {
    b.refused =
        Fail("", 413, -32600, fmt::format("批量请求太大了（最多 {} 条），请分几次发", kMaxBatch));
  } else if (err.kind == ops::RawParseError::Kind::kTooManyValues) {
    b.refused =
        Fail("", 413, -32600,
             fmt::format("请求体里的 JSON 值太多了（最多 {} 个），请分几次发", kMaxBodyValues));
  } else {
    b.refused = Fail("", 400, -32700, "请求体不是合法的 JSON：" + err.message);
  }
  return b;
}

Decoded DecodeMessage(const RawValue& msg, bool in_batch,
                      const std::function<std::string(std::string_view)>& header_of) {
  // The shape of a message: an object whose jsonrpc and method, when there, are strings.
  const RawValue* jsonrpc = msg.is_object() ? msg.Find("jsonrpc") : nullptr;
  const RawValue* method = msg.is_object() ? msg.Find("method") : nullptr;
  if (!msg.is_object() || (jsonrpc && !jsonrpc->is_null() && !jsonrpc->is_string()) ||
      (method && !method->is_null() && !method->is_string())) {
    return {.answer = Fail("", 400, -32600, "不是 JSON-RPC 消息（应为 JSON 对象）")};
  }
  const RawValue* id = msg.Find("id");
  const std::string idText = id ? ops::EncodeRaw(*id) : std::string();
  const std::string name = method && method->is_string() ? method->text : std::string();
  // An empty method string counts as absent. Method with id is a request, method alone a
  // notification, id with result or error a response; anything else is refused.
  const bool is_request = !name.empty() && id != nullptr;
  const bool is_notice = !name.empty() && id == nullptr;
  const bool is_response = name.empty() && id != nullptr &&
                           (msg.Find("result") != nullptr || msg.Find("error") != nullptr);
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->text != "2.0" ||
      (!is_request && !is_notice && !is_response)) {
    // The id is echoed in the error only when it is a usable one.
    return {.answer = Fail(validID(idText) ? idText : "", 400, -32600,
                           "不是合法的 JSON-RPC 2.0 消息（要有 \"jsonrpc\":\"2.0\" 和 method）")};
  }
  if (is_request && !validID(idText))
    return {.answer = Fail("", 400, -32600, "请求的 id 只能是字符串或数字")};
  // Notifications and responses get no reply, only 202.
  if (!is_request) return {.answer = Answer{.status = 202}};

  Request r{.id = idText, .method = name};
  // A null params or _meta counts as absent; any other non-object is refused with the request's
  // id.
  if (const RawValue* params = msg.Find("params"); params && !params->is_null()) {
    if (!params->is_object()) return {.answer = Fail(r.id, 400, -32602, "params 应为 JSON 对象")};
    r.params = *params;
    if (const RawValue* meta = params->Find("_meta"); meta && !meta->is_null()) {
      if (!meta->is_object()) return {.answer = Fail(r.id, 400, -32602, "_meta 应为 JSON 对象")};
      r.meta = *meta;
    }
  }
  MetaString v = metaString(r, kMetaVersion);
  r.version = v.present ? v.text : std::string();
  if (v.present && !v.isString) {
    return {.answer = Fail(r.id, 400, -32602,
                           "_meta 的 io.modelcontextprotocol/protocolVersion 应为字符串")};
  }
  // A modern request inside a batch is refused; legacy requests in a batch pass.
  if (v.present && in_batch)
    return {.answer = Fail(r.id, 400, -32600, "2026-07-28 不支持批量请求：一次只发一条")};
  const std::string header = header_of("MCP-Protocol-Version");
  // When _meta names a version, the header must be there and equal to it: header "2025-06-18" with
  // _meta "2026-07-28" is refused.
  if (v.present && header.empty()) {
    return {.answer = Fail(r.id, 400, -32020,
                           "缺少 MCP-Protocol-Version 请求头（请求体的 _meta 里写了协议版本）")};
  }
  if (v.present && header != v.text) {
    return {.answer = Fail(r.id, 400, -32020,
                           fmt::format("MCP-Protocol-Version 请求头是 {}，请求体的 _meta 里是 {}",
                                       Quoted(header), Quoted(v.text)))};
  }
  // Without a version in _meta, a date-shaped header at or after the modern one is refused:
  // "2026-07-28" or "2027-01-01" is, "2025-06-18" goes on, and a header not shaped as a date is
  // left for LegacyPath.
  if (!v.present && DateVersion(header) && header >= kModernVersion) {
    return {.answer = Fail(
                r.id, 400, -32602,
                fmt::format(
                    "缺少 _meta 的 io.modelcontextprotocol/protocolVersion（MCP-Protocol-Version "
                    "请求头是 {}，这个版本每个请求都要带）",
                    header))};
  }
  // Checked last, so a header mismatch is reported before an unknown version.
  if (v.present && !KnownVersion(v.text)) return {.answer = Unsupported(r.id, v.text)};
  return {.request = std::move(r)};
}

}  // namespace th::mcp
