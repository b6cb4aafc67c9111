/*
 * Checks and normalizes a tunnel in place before it is stored. validate trims the name and
 * credential and fills in the default purpose and protocol. It then either runs the custom-server
 * checks, which cover the address, the ports and a clash with the manager's own port, or, for
 * openfrp and natfrp, requires a credential and a proxy id and clears the server fields.
 * normServerAddr and checkServerAddr are also available to other code; the store uses
 * normServerAddr to compare old addresses against new ones.
 */
#include "tunnel/validate.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <cstdlib>

#include "tunnel/tunnel.h"
#include "util/text.h"

namespace th::tunnel {

namespace {

constexpr int kMaxPort = 65535;
constexpr size_t kMaxHostRunes = 253;

const re2::RE2& HostRe() {
  // Dot-separated labels made of letters, marks, digits, '_' and '-', with an optional trailing
  // dot; for example "frp.example.com." matches, while "host:7000" does not.
  static const re2::RE2 re(R"(^[\p{L}\p{M}\p{N}_-]+(\.[\p{L}\p{M}\p{N}_-]+)*\.?$)");
  // A pattern that fails to compile stops the program.
  if (!re.ok()) std::abort();
  return re;
}

// Brackets are stripped from both ends, so "[::1]" becomes "::1".
std::string_view StripBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Ports are accepted in the range 1 to 65535.
bool PortOK(int p) { return p >= 1 && p <= kMaxPort; }

th::Status validateCustom(Tunnel& t, int own_port) {
  t.ServerAddr = normServerAddr(t.ServerAddr);
  if (t.ServerAddr.empty() || t.ServerPort <= 0 || t.RemotePort <= 0) {
    return Error("自定义 frps 需填写服务器地址、端口与公网远程端口");
  }
  if (th::Status s = checkServerAddr(t.ServerAddr); !s) return s;
  if (t.LocalPort <= 0) return Error("请填写本地端口（MC 服务器端口）");
  if (!PortOK(t.ServerPort) || !PortOK(t.RemotePort) || !PortOK(t.LocalPort)) {
    return Error("端口只能在 1 到 65535 之间");
  }
  // An own_port of 0 or less disables this check.
  if (own_port > 0 && t.LocalPort == own_port) {
    return Errorf("本地端口 {} 是 Tarnhold 自己的管理端口，不能穿透到公网（会把管理接口暴露出去）",
                  own_port);
  }
  return {};
}

}  // namespace

std::string normServerAddr(std::string_view addr) {
  return std::string(StripBrackets(util::TrimSpace(addr)));
}

bool IsIPText(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  // The 16-byte buffer holds either form of address.
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

th::Status checkServerAddr(std::string_view addr) {
  if (IsIPText(StripBrackets(addr))) return {};
  // When the text is not an IP address, it must be valid UTF-8, at most 253 code points long, and
  // match the host pattern.
  if (util::ValidUTF8(addr) && util::RuneCount(addr) <= kMaxHostRunes &&
      re2::RE2::FullMatch(re2::StringPiece(addr.data(), addr.size()), HostRe())) {
    return {};
  }
  return Error("frps 地址只能填域名或 IP，比如 frp.example.com，不要带 http:// 和端口");
}

th::Status validate(Tunnel& t, int own_port) {
  t.Name = std::string(util::TrimSpace(t.Name));
  t.Credential = std::string(util::TrimSpace(t.Credential));
  if (t.Name.empty()) return Error("请填写隧道名称");
  // An empty purpose defaults to "game".
  if (t.Purpose.empty()) t.Purpose = "game";
  if (t.Purpose != "game" && t.Purpose != "voice") {
    return Errorf("未知的用途：{}（可选 game 游戏、voice 语音）", t.Purpose);
  }
  if (t.Provider == kCustom) {
    if (t.Proto.empty()) t.Proto = "tcp";
    if (t.Proto != "tcp" && t.Proto != "udp") return Error("自定义 frps 的协议只能是 tcp 或 udp");
  } else {
    // Only custom tunnels keep a protocol.
    t.Proto.clear();
  }
  if (t.Provider == kCustom) return validateCustom(t, own_port);
  if (t.Provider == kOpenFrp || t.Provider == kNatFrp) {
    std::string_view proxy = util::TrimSpace(t.ProxyID);
    if (t.Credential.empty() || proxy.empty()) {
      return Error("请填写凭据与隧道 ID（在服务商官网创建隧道后获取）");
    }
    // Both become frpc arguments: a leading "-" would read as an option.
    if (t.Credential.front() == '-' || proxy.front() == '-') {
      return Error("凭据和隧道 ID 不能以 - 开头");
    }
    t.ServerAddr.clear();
    t.ServerPort = t.RemotePort = t.LocalPort = 0;
    return {};
  }
  return Errorf("未知服务商: {}", t.Provider);
}

}  // namespace th::tunnel
