// Forwarding one message: the runtime file and the checks on the process it names, the
// token, the request with its headers, and the answer relayed as JSON or as an event
// stream.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "ai/rawjson.h"
#include "ai/sse.h"
#include "mcp/bridge/state.h"
#include "mcp/endpoint.h"
#include "mcp/service.h"
#include "platform/port_owners.h"
#include "util/files.h"
#include "util/text.h"

namespace th::mcp::bridge {

namespace rj = th::ai::rawjson;
namespace fs = std::filesystem;

namespace {

constexpr char kRuntimeFile[] = "runtime.json";
// The runtime file is a few lines; anything much larger is not one.
constexpr std::uintmax_t kMaxRuntimeFile = 64 * 1024;
// How much of an unreadable answer the diagnostic quotes.
constexpr size_t kMaxDetail = 2048;

// The fixed error that ends reading a JSON answer at kMaxLine bytes.
const Error& enough() {
  static const Error e = Error::Fixed("够了");
  return e;
}

std::string ParamText(std::string_view params, std::string_view name) {
  std::string out;
  if (!rj::DecodeString(rj::Object(params).GetExact(name), &out)) out.clear();
  return out;
}

// The protocol version a request names in `_meta`, or nothing.
std::optional<std::string> MetaVersion(std::string_view params) {
  std::string_view meta = rj::Object(params).GetExact("_meta");
  std::string out;
  if (!rj::IsObject(meta) ||
      !rj::DecodeString(rj::Object(meta).GetExact("io.modelcontextprotocol/protocolVersion"),
                        &out)) {
    return std::nullopt;
  }
  return out;
}

std::string Detail(std::string_view body) {
  std::string_view t = util::TrimSpace(body);
  if (t.size() <= kMaxDetail) return util::ToValidUTF8(t);
  return util::ToValidUTF8(util::TruncateRunes(t.substr(0, kMaxDetail), kMaxDetail)) + "…";
}

}  // namespace

Result<Runtime> State::readRuntime() {
  const fs::path path = o.Dir / kRuntimeFile;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return Error("没有运行时文件（Tarnhold 没打开，或者没打开 MCP 接口）");
  }
  if (ec) return Errorf("读 {} 失败：{}", path.string(), ec.message());
  if (size > kMaxRuntimeFile) return Error("运行时文件的格式不对");
  auto text = util::ReadFile(path, kMaxRuntimeFile);
  if (!text) return Errorf("读 {} 失败", path.string());
  auto rt = parseRuntime(*text);
  if (!rt) return rt.error();
  Status alive = o.Alive ? o.Alive(rt->pid, o.Base) : processAlive(rt->pid, o.Base);
  if (!alive) return Errorf("运行时文件是上次留下的：{}", alive.error().message());
  // The token goes only to the process that listens on the port: a program that took
  // the port after the application ended must not receive it.
  if (!platform::portHeldBy(rt->port, false, rt->pid)) {
    return Errorf("运行时文件是上次留下的：端口 {} 不是进程 {} 在用", rt->port, rt->pid);
  }
  return rt;
}

void State::forward(std::stop_token cancelled, const Message& m, const std::string& line,
                    const std::string& id) {
  auto rt = readRuntime();
  if (!rt) {
    fail(cancelled, id, kNotRunning, NotRunningText(), rt.error().message());
    return;
  }
  Result<std::string> token = o.Token ? o.Token() : Result<std::string>(Error("没有令牌"));
  if (!token) {
    fail(cancelled, id, kNoToken, NoTokenText(), token.error().message());
    return;
  }
  if (token->empty()) {
    fail(cancelled, id, kNoToken, NoTokenText(), "没有令牌");
    return;
  }

  dl::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/mcp", rt->port);
  req.body = line;
  req.stop = cancelled;
  auto& h = req.headers;
  h.emplace_back("Content-Type", "application/json");
  h.emplace_back("Accept", "application/json, text/event-stream");
  h.emplace_back("Authorization", "Bearer " + *token);
  h.emplace_back("X-Tarnhold-Bridge", o.Version.empty() ? "1" : o.Version);
  std::string knownClient, knownProtocol, knownSession;
  {
    std::lock_guard lock(mu);
    knownClient = client;
    knownProtocol = protocol;
    knownSession = session;
  }
  if (!knownClient.empty()) h.emplace_back("X-Tarnhold-Client", util::QueryEscape(knownClient));
  const std::optional<std::string> meta = MetaVersion(m.params);
  // Values that would break the header block are left out; the endpoint then judges the
  // request without them.
  if (meta) {
    if (headerSafe(*meta)) h.emplace_back("MCP-Protocol-Version", *meta);
  } else if (m.method != "initialize" && !knownProtocol.empty() && headerSafe(knownProtocol)) {
    h.emplace_back("MCP-Protocol-Version", knownProtocol);
  }
  if (!m.method.empty() && headerSafe(m.method)) h.emplace_back("Mcp-Method", m.method);
  std::string name;
  if (m.method == "tools/call" || m.method == "prompts/get") name = ParamText(m.params, "name");
  if (m.method == "resources/read") name = ParamText(m.params, "uri");
  if (!name.empty()) h.emplace_back("Mcp-Name", EncodeHeader(name));
  if (!knownSession.empty() && !meta && m.method != "initialize" && headerSafe(knownSession)) {
    h.emplace_back("Mcp-Session-Id", knownSession);
  }

  int status = 0;
  bool accepted = false, stream = false, streamed = false;
  std::string sessionHeader, body;
  ai::sseReader events(kMaxLine);
  auto emit = [&](const ai::sseEvent& ev) -> Status {
    if (cancelled.stop_requested()) return Ok();
    Restored r = withID(ev.data, id);
    if (!r.text) return Ok();
    write(*r.text);
    streamed = true;
    return Ok();
  };
  dl::BodySink sink{
      .on_head =
          [&](const dl::HttpResponse& head) {
            status = head.status;
            if (status == 202) {
              accepted = true;
              return false;
            }
            stream =
                util::ToLowerASCII(head.Header("Content-Type")).starts_with("text/event-stream");
            sessionHeader = head.Header("Mcp-Session-Id");
            return true;
          },
      .on_data = [&](std::string_view chunk) -> Status {
        if (stream) return events.Feed(chunk, emit);
        const size_t room = kMaxLine - body.size();
        body.append(chunk.substr(0, room));
        if (chunk.size() > room) return enough();
        return Ok();
      }};
  auto r = http.Stream(req, sink);
  if (accepted || cancelled.stop_requested()) return;
  if (!r && !r.error().Is(enough())) {
    // Events already relayed answered the request; a broken stream is then only noted.
    if (streamed) {
      note(r.error().message());
    } else {
      fail(cancelled, id, kNotRunning, NotRunningText(), r.error().message());
    }
    return;
  }
  if (stream) {
    (void)events.Finish(emit);
    return;
  }
  if (m.method == "initialize" && status == 200) {
    std::string version;
    std::string_view result = rj::Valid(body) ? rj::Object(rj::Trim(body)).GetExact("result") : "";
    if (!rj::DecodeString(rj::Object(result).GetExact("protocolVersion"), &version))
      version.clear();
    std::lock_guard lock(mu);
    session = sessionHeader;
    protocol = version;
  }
  Restored answer = withID(body, id);
  if (!answer.note.empty()) note(answer.note);
  if (answer.text) {
    if (!id.empty() || rj::IsArray(*answer.text)) write(*answer.text);
    return;
  }
  if (!id.empty()) {
    fail(cancelled, id, kForwardFailed,
         fmt::format("Tarnhold 返回了看不懂的内容（HTTP {}）", status), Detail(body));
  }
}

}  // namespace th::mcp::bridge
