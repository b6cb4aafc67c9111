#include "web/guard.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>

#include <cstring>

#include "util/crypto.h"
#include "util/text.h"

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

bool isLoopbackReq(const httplib::Request& req) { return isLoopbackAddr(req.remote_addr); }

bool LocalHostName(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool FirstCookie(const httplib::Request& req, std::string_view name, std::string* value) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    std::string header = req.get_header_value("Cookie", i);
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
