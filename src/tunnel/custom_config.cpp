// The custom provider's frpc configuration: TOML that never holds the token.
#include <fmt/format.h>

#include "tunnel/providers.h"
#include "tunnel/tunnel.h"
#include "util/text.h"

namespace th::tunnel {

namespace {

// A TOML basic string: quotes, backslashes and control characters escaped, other
// characters as they are (the address passed the host check, so this is a safeguard).
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len;
    if (!util::DecodeRune(s, i, &r, &len)) r = 0xFFFD;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    } else {
      util::AppendRune(&out, r);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace

std::string tomlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 6);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t len;
    if (!util::DecodeRune(s, i, &r, &len)) r = 0xFFFD;
    if (r < 0x10000) {
      out += fmt::format("\\u{:04X}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<uint32_t>(r));
    }
    i += len;
  }
  return out;
}

std::string customConfig(const Tunnel& t, const std::string& addr, bool with_token) {
  std::string out;
  if (with_token) out += "auth.token = \"{{ .Envs." + std::string(kTokenEnv) + " }}\"\n";
  out += "serverAddr = " + Quote(addr) + "\n";
  out += fmt::format("serverPort = {}\n", t.ServerPort);
  out += "loginFailExit = false\n";
  out += "\n";
  out += "[[proxies]]\n";
  out += "name = " + Quote("tarnhold-" + t.ID) + "\n";
  out += std::string("type = \"") + (t.Proto == "udp" ? "udp" : "tcp") + "\"\n";
  out += "localIP = \"127.0.0.1\"\n";
  out += fmt::format("localPort = {}\n", t.LocalPort);
  out += fmt::format("remotePort = {}\n", t.RemotePort);
  return out;
}

}  // namespace th::tunnel
