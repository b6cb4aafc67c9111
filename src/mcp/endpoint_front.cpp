// The HTTP front of the MCP endpoint: who may call it, and the header value codec.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <semaphore>
#include <variant>

#include "mcp/endpoint.h"
#include "mcp/endpoint_rpc.h"
#include "mcp/service.h"
#include "platform/words.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::mcp {

namespace {

// Values that begin with this prefix and end with this suffix are taken as base64; EncodeHeader
// and decodeHeader share the pair, so the two forms turn back into each other.
constexpr std::string_view kEncodedPrefix = "=?base64?";
constexpr std::string_view kEncodedSuffix = "?=";

// The host of "host:port" or "[host]:port"; the whole value when it does not split.
std::string_view HostPart(std::string_view v) {
  // A bracketed host is split only when "]:" follows the bracket, so "[::1]:8080" gives "::1",
  // while "[::1]" with no port comes back whole, brackets and all.
  if (v.starts_with('[')) {
    size_t close = v.find(']');
    if (close != std::string_view::npos && close + 1 < v.size() && v[close + 1] == ':') {
      return v.substr(1, close - 1);
    }
    return v;
  }
  // An unbracketed value splits only on a single colon: "localhost:8080" gives "localhost", but a
  // bare IPv6 address such as "::1" has several colons and is returned as it is.
  size_t colon = v.find(':');
  if (colon != std::string_view::npos && v.find(':', colon + 1) == std::string_view::npos) {
    return v.substr(0, colon);
  }
  return v;
}

bool LoopbackIP(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence the copy of the view.
  std::string s(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] == 127;
  if (::inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv6 address counts when all 16 bytes equal the first pattern, or when its first 12 bytes
  // equal the second pattern and byte 12 is 127.
  if (std::memcmp(buf, kLoopback6, 16) == 0) return true;
  return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
}

// Both markers need room of their own, so "=?base64?=", where they would overlap, is not taken as
// encoded.
bool Encoded(std::string_view v) {
  return v.size() >= kEncodedPrefix.size() + kEncodedSuffix.size() &&
         v.starts_with(kEncodedPrefix) && v.ends_with(kEncodedSuffix);
}

// A URL query component decoded: "+" is a blank; a broken escape gives "".
std::string QueryUnescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%') {
      // An escape needs two hex digits after the "%": "%4" at the end, or "%zz", makes the whole
      // result empty rather than partly decoded.
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        return "";
      }
      // The two hex digits become one byte, and the loop skips past the digits it consumed.
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A function-local static: the semaphore starts with kMaxParses permits on first use and is shared
// by every request.
std::counting_semaphore<kMaxParses>& ParsePermits() {
  static std::counting_semaphore<kMaxParses> permits(kMaxParses);
  return permits;
}

// The sum of what every live Arriving holds; ArrivingBodyBytes reads it.
std::atomic<size_t> arriving_bytes{0};

// The share of kArrivingBytes that one body holds while it arrives; given back when the
// body is no longer needed.
class Arriving {
 public:
  Arriving() = default;
  Arriving(const Arriving&) = delete;
  Arriving& operator=(const Arriving&) = delete;
  // Gives back exactly what Take granted, so the shared count drops again however the request
  // ends.
  ~Arriving() { arriving_bytes.fetch_sub(held_); }
  bool Take(size_t n) {
    // Adding first and checking the old total it returns means two racing requests cannot both
    // slip under the cap; a refused chunk is subtracted again and held_ stays as it was.
    if (arriving_bytes.fetch_add(n) + n > kArrivingBytes) {
      arriving_bytes.fetch_sub(n);
      return false;
    }
    held_ += n;
    return true;
  }

 private:
  size_t held_ = 0;
};

// An error reply with no id and the JSON headers, for refusals made before any message is decoded.
HttpOut RPCError(int status, int code, std::string_view message) {
  HttpOut out;
  out.status = status;
  out.body = EncodeReply(Reply{.error = RPCErr{code, std::string(message)}});
  out.headers = JSONHeaders();
  return out;
}

// Reads the whole body, then decodes it in a turn of its own: the body read, or the
// refusal to answer with.
std::variant<Body, HttpOut> ReadAndDecode(const HttpIn& in) {
  // Declared first so its share lasts through the loop and the decode, and is given back only when
  // this function returns.
  Arriving arriving;
  std::string text;
  char chunk[16 * 1024];
  while (true) {
    Result<size_t> n = in.read(chunk, sizeof(chunk));
    if (!n) return RPCError(400, -32700, "读请求体失败：" + n.error().message());
    if (*n == 0) break;
    // The size limit is checked before a share is taken, so an oversized body gets 413 rather than
    // 503.
    if (text.size() + *n > kMaxBody) return RPCError(413, -32600, "请求体太大了（最多 8 MB）");
    if (!arriving.Take(*n)) return Busy();
    text.append(chunk, *n);
  }
  // A turn is sought only once the body is whole, so a slow sender never holds one; after
  // kParseWait without one the request is answered 503.
  if (!ParsePermits().try_acquire_for(kParseWait)) return Busy();
  // Gives the permit back on every way out of ReadBody, exceptions included.
  struct Permit {
    ~Permit() { ParsePermits().release(); }
  } permit;
  return ReadBody(text);
}

}  // namespace

size_t ArrivingBodyBytes() { return arriving_bytes.load(); }

// The 503 error gets a Retry-After of 2 seconds.
HttpOut Busy() {
  HttpOut out = RPCError(503, -32603, "Tarnhold 同时收到的 MCP 请求太多了，请过几秒再试");
  out.headers.emplace_back("Retry-After", "2");
  return out;
}

bool loopbackAddr(std::string_view peer) { return LoopbackIP(HostPart(peer)); }

// An absent Host header arrives as "" and fails, since "" is neither localhost nor an address.
bool loopbackHost(std::string_view host) {
  std::string_view h = HostPart(host);
  // HostPart leaves "[::1]" whole when no port follows; the brackets come off here so inet_pton
  // sees "::1".
  if (h.starts_with('[')) h.remove_prefix(1);
  if (h.ends_with(']')) h.remove_suffix(1);
  // Lowercased so that "LocalHost" passes too.
  std::string lower = util::ToLowerASCII(h);
  return lower == "localhost" || LoopbackIP(lower);
}

bool loopbackOrigin(std::string_view origin) {
  // A value without a scheme separator, such as "null", is refused.
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = util::ToLowerASCII(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  return loopbackHost(authority);
}

std::string EncodeHeader(std::string_view text) {
  // Plain text has no blanks at either end, does not look like the encoded form (such text is
  // encoded so that it comes back unchanged), and is all printable ASCII: "my tool" stays, " x" or
  // "é" is wrapped in base64.
  bool plain = util::TrimSpace(text).size() == text.size() && !Encoded(text);
  for (unsigned char c : text) plain = plain && c >= 0x20 && c <= 0x7E;
  if (text.empty() || plain) return std::string(text);
  return std::string(kEncodedPrefix) + util::Base64Encode(text) + std::string(kEncodedSuffix);
}

std::optional<std::string> decodeHeader(std::string_view value) {
  // A value without both markers is returned unchanged; only a broken base64 payload gives
  // nothing.
  if (!Encoded(value)) return std::string(value);
  auto decoded = util::Base64Decode(value.substr(
      kEncodedPrefix.size(), value.size() - kEncodedPrefix.size() - kEncodedSuffix.size()));
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Each refusal below is a JSON-RPC error with no id, since no message has been read yet.
HttpOut Serve(Service& svc, const HttpIn& in) {
  if (in.method != "POST") {
    HttpOut out = RPCError(
        405, -32600, "Tarnhold 的 MCP 接口只收 POST：不提供 GET 的事件流，也不用 DELETE 结束会话");
    out.headers.emplace_back("Allow", "POST");
    return out;
  }
  if (!loopbackAddr(in.peer)) {
    return RPCError(403, -31003,
                    "Tarnhold 的 MCP 接口只接受这台电脑上的连接（局域网的设备不能用）");
  }
  if (!loopbackHost(in.header("Host"))) {
    return RPCError(403, -31003, "Host 请求头不对：MCP 接口的地址要写 127.0.0.1 或 localhost");
  }
  // A missing Origin passes; one that is present must name a loopback host.
  if (std::string origin = in.header("Origin"); !origin.empty() && !loopbackOrigin(origin)) {
    return RPCError(403, -31003, "Origin 不对：Tarnhold 的 MCP 接口不接受网页发来的请求");
  }
  if (!svc.Enabled()) {
    return RPCError(403, -31001,
                    "Tarnhold 的 MCP 接口没有打开：在 Tarnhold 的「设置 → AI（可选）→ MCP "
                    "接口」里打开后再试。");
  }
  // Any verdict other than the two named is answered as a wrong token with a WWW-Authenticate
  // challenge; kNoToken gets its own message and no challenge.
  switch (svc.auth(in.header("Authorization"))) {
    case Verdict::kAccepted:
      break;
    case Verdict::kNoToken:
      return RPCError(401, -31002,
                      fmt::format("Tarnhold 的 MCP 令牌解不开（可能换了电脑或 {}）：在「设置 → AI"
                                  "（可选）→ MCP 接口」里重置令牌，再复制新的配置。",
                                  platform::SystemWords().account));
    default: {
      HttpOut out =
          RPCError(401, -31002,
                   "MCP 令牌不对：在 Tarnhold 的「设置 → AI（可选）→ MCP 接口」里复制最新的配置，"
                   "换上新令牌。");
      out.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"Tarnhold MCP\"");
      return out;
    }
  }
  // A call may wait for a person: the body's text and its turn are let go before it runs.
  std::variant<Body, HttpOut> read = ReadAndDecode(in);
  if (HttpOut* refused = std::get_if<HttpOut>(&read)) return std::move(*refused);
  // bridged depends only on whether X-Tarnhold-Bridge is present, whatever its value; a broken
  // percent-escape in X-Tarnhold-Client reaches cleanName as "".
  Inbound inbound{.stop = in.stop,
                  .bridged = !in.header("X-Tarnhold-Bridge").empty(),
                  .session = in.header("Mcp-Session-Id"),
                  .client = cleanName(QueryUnescape(in.header("X-Tarnhold-Client")), 40),
                  .header = in.header};
  // read holds a Body here, since the refusal case returned above.
  Handled h = Handle(svc, std::get<Body>(read), inbound);
  HttpOut out;
  // A session made while handling is reported whether or not a body follows.
  if (!h.session.empty()) out.headers.emplace_back("Mcp-Session-Id", h.session);
  // No reply, as when only notifications or responses came: 202 with no body and no JSON headers.
  if (!h.body) {
    out.status = 202;
    return out;
  }
  out.status = h.status;
  for (auto& kv : JSONHeaders()) out.headers.push_back(std::move(kv));
  out.body = std::move(*h.body);
  return out;
}

}  // namespace th::mcp
