#include "web/guard.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/crypto.h"
#include "util/text.h"
#include "web/http.h"

namespace th::web {

std::string NewAPIToken() { return util::RandomHex(16); }

std::pair<std::string, std::string> splitHostPort(std::string_view text) {
  auto fallback = [&] {
    std::string_view t = text;
    while (!t.empty() && (t.front() == '[' || t.front() == ']')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '[' || t.back() == ']')) t.remove_suffix(1);
    return std::pair<std::string, std::string>(std::string(t), "");
  };
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return fallback();
    }
    std::string_view host = text.substr(1, close - 1);
    std::string_view port = text.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]:") != std::string_view::npos) {
      return fallback();
    }
    return {std::string(host), std::string(port)};
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon ||
      text.find_first_of("[]") != std::string_view::npos) {
    return fallback();
  }
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool isLoopbackAddr(std::string_view remote) {
  // "ip:port" or "[v6]:port" lose the port; a bare address stays whole.
  std::string host = splitHostPort(remote).first;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  std::string v6text = host;
  if (size_t zone = v6text.find('%'); zone != std::string::npos) v6text.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, v6text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return host == "localhost";
}

std::string PeerKey(std::string_view peer) {
  std::string text(peer);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, v6.s6_addr + 12, v4, sizeof(v4));
    return v4;
  }
  std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
  char net[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, net, sizeof(net));
  return std::string(net) + "/64";
}

bool isLoopbackReq(const Request& req) { return isLoopbackAddr(req.remote_addr); }

bool LocalHostName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

bool CleanHostValue(std::string_view value) {
  // A host name, an IPv4 address or a bracketed IPv6 address, then an optional port:
  // nothing else (no "@", "%", "/" or control character) may stand in a Host value.
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  // A port, when one was split off, is digits only ("127.0.0.1:80.evil.com" is no port).
  std::string port = splitHostPort(value).second;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool LANHostName(std::string_view host, std::string_view machine_name) {
  std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return true;
  }
  if (util::EqualFoldASCII(host, "localhost")) return true;
  return !machine_name.empty() && util::EqualFoldASCII(host, machine_name);
}

std::string MachineName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "";
  return name;
}

bool JSONContentType(const Request& req) {
  std::vector<std::string> types = req.HeaderValues("Content-Type");
  if (types.size() != 1) return false;
  std::string_view type = types[0];
  return util::ToLowerASCII(util::TrimSpace(type.substr(0, type.find(';')))) == "application/json";
}

bool SameOriginWrite(const Request& req) {
  if (req.method == "GET" || req.method == "HEAD") return true;
  if (req.HasHeader("Origin")) {
    // A second Origin would be judged by nobody: a request with two is no browser's.
    std::vector<std::string> origins = req.HeaderValues("Origin");
    if (origins.size() != 1) return false;
    // A default port is left out of an origin but may stand in Host.
    std::string host = req.Header("Host");
    if (host.ends_with(":80")) host.resize(host.size() - 3);
    return !host.empty() && origins[0] == "http://" + host;
  }
  if (req.HasHeader("Sec-Fetch-Site")) return req.Header("Sec-Fetch-Site") == "same-origin";
  return JSONContentType(req);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Compared here rather than by libcrypto: every request checks its token, and loading
  // that library for it costs an idle program over a megabyte.
  unsigned char differ = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    // Hides `differ` from the optimiser, which could otherwise stop at the first
    // difference and make the time tell where it lies.
    asm volatile("" : "+r"(differ));
  }
  return differ == 0;
}

bool FirstCookie(const Request& req, std::string_view name, std::string* value) {
  for (const std::string& header : req.HeaderValues("Cookie")) {
    for (const std::string& part : util::Split(header, ";")) {
      std::string_view p = util::TrimSpace(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos) continue;
      if (util::TrimSpace(p.substr(0, eq)) != name) continue;
      std::string_view v = util::TrimSpace(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      *value = std::string(v);
      return true;
    }
  }
  return false;
}

}  // namespace th::web
