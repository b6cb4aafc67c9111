/*
 * Works on JSON as raw text through the rawjson helpers: input lines are split into id, method and
 * params, ids are compacted into in-flight keys, and answer bodies are compacted, checked for the
 * endpoint's refusal codes and given back the request's id. No state is kept between calls.
 */
#include "mcp/bridge/wire.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "ai/rawjson.h"

namespace th::mcp::bridge {

namespace rj = th::ai::rawjson;

namespace {

// The endpoint's refusals whose messages the user must also see on the error output:
// interface off, token refused, address or header refused.
bool Refusal(int64_t code) { return code == -31001 || code == -31002 || code == -31003; }

bool KeyIs(std::string_view raw_key, std::string_view name) {
  if (raw_key.find('\\') == std::string_view::npos) return raw_key == name;
  std::string quoted = "\"" + std::string(raw_key) + "\"";
  std::string decoded;
  return rj::DecodeString(quoted, &decoded) && decoded == name;
}

// `object` (compact) with every member named "id" given `id`, or `id` added after
// "jsonrpc" (first when there is none).
std::string PutID(std::string_view object, std::string_view id) {
  const auto members = rj::Object(object).members();
  bool replaced = false;
  for (const auto& m : members) replaced = replaced || KeyIs(m.first, "id");
  std::string out = "{";
  auto add = [&out](std::string_view key, std::string_view value) {
    if (out.size() > 1) out.push_back(',');
    out.push_back('"');
    out.append(key);
    out.append("\":");
    out.append(value);
  };
  // With no id member and no leading jsonrpc, the id is written first, e.g. {"error":{…}} with id
  // 7 gives {"id":7,"error":{…}}.
  if (!replaced && (members.empty() || !KeyIs(members.front().first, "jsonrpc"))) add("id", id);
  for (const auto& [key, value] : members) {
    add(key, KeyIs(key, "id") ? id : value);
    if (!replaced && KeyIs(key, "jsonrpc")) {
      add("id", id);
      replaced = true;
    }
  }
  out.push_back('}');
  return out;
}

}  // namespace

Result<Message> decodeLine(std::string_view line) {
  std::string_view v = rj::Trim(line);
  if (!rj::Valid(v)) return Error("格式错误，或者嵌套太深");
  if (!rj::IsObject(v)) return Error("消息应为 JSON 对象");
  rj::Object obj(v);
  Message m;
  m.id = std::string(obj.GetExact("id"));
  std::string_view method = obj.GetExact("method");
  if (!rj::IsNull(method) && !rj::DecodeString(method, &m.method)) {
    return Error("method 应为字符串");
  }
  std::string_view params = obj.GetExact("params");
  if (!rj::IsNull(params)) {
    if (!rj::IsObject(params)) return Error("params 应为对象");
    m.params = std::string(params);
  }
  return m;
}

std::string requestKey(std::string_view raw_id) { return rj::compactJSON(raw_id); }

Restored withID(std::string_view body, std::string_view id) {
  Restored out;
  if (!rj::Valid(body)) return out;
  std::string compact = rj::compactJSON(body);
  if (!rj::IsObject(compact)) {
    out.text = std::move(compact);
    return out;
  }
  rj::Object obj(compact);
  std::string_view error = obj.GetExact("error");
  // A body with no error member, such as a result, goes back only compacted.
  if (error.empty()) {
    out.text = std::move(compact);
    return out;
  }
  if (rj::IsObject(error)) {
    rj::Object e(error);
    std::string_view code = e.GetExact("code");
    int64_t n = 0;
    // The code must parse as a whole integer: -31002 is a refusal, while -31002.0 or a string code
    // takes no note.
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
    std::string message;
    if (ec == std::errc() && end == code.data() + code.size() && Refusal(n) &&
        rj::DecodeString(e.GetExact("message"), &message)) {
      out.note = std::move(message);
    }
  }
  // Only a null reply id is filled, and only when the request had an id:
  // {"jsonrpc":"2.0","id":null,"error":{…}} with id " 7 " becomes
  // {"jsonrpc":"2.0","id":7,"error":{…}}.
  if (rj::IsNull(obj.GetExact("id")) && !rj::Trim(id).empty()) {
    out.text = PutID(compact, rj::compactJSON(rj::Trim(id)));
  } else {
    out.text = std::move(compact);
  }
  return out;
}

Result<Runtime> parseRuntime(std::string_view text) {
  const Error bad("运行时文件的格式不对");
  if (!rj::Valid(text) || !rj::IsObject(rj::Trim(text))) return bad;
  rj::Object obj(rj::Trim(text));
  int64_t v = 0, pid = 0, port = 0;
  if (!rj::ReadInt(obj.GetExact("v"), &v) || !rj::ReadInt(obj.GetExact("pid"), &pid) ||
      !rj::ReadInt(obj.GetExact("port"), &port)) {
    return bad;
  }
  // pid is capped at INT32_MAX to fit a 32-bit int; {"v":1,"pid":4242,"port":51234} passes, while
  // port 0 or v 2 fails.
  if (v != 1 || port < 1 || port > 65535 || pid <= 0 || pid > INT32_MAX) return bad;
  return Runtime{.pid = static_cast<int>(pid), .port = static_cast<int>(port)};
}

bool headerSafe(std::string_view value) {
  // Tab is refused too, being below 0x20, while bytes from 0x80 up pass, so UTF-8 text is accepted
  // as is.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace th::mcp::bridge
