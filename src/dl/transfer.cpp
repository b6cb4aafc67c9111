/*
 * Holds the URL and error helpers shared inside dl, built on libcurl's URL API, which is loaded at
 * run time. URLError puts a method-and-URL prefix before a cause through WrapReasonFirst, and
 * IsURLError recognises that shape by comparing technical texts. ResolveReference and SplitURL
 * parse through a CURLU handle and free every string and handle they get. SockaddrText and
 * DurationText format values for messages.
 */
#include "dl/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>

#include "dl/net_reason.h"
#include "platform/curl_lib.h"
#include "util/text.h"
#include "util/url_credentials.h"

namespace th::dl::internal {

const Error ErrBodyCut = Error::Fixed("连接在响应内容传完前断开");

namespace {

std::string MethodWord(const std::string& method) {
  std::string w = util::ToLowerASCII(method);
  // "GET" becomes "Get".
  if (!w.empty()) w[0] = char(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

}  // namespace

std::pair<std::string, int> SockaddrText(const void* sa) {
  char buf[64] = {};
  auto* s = static_cast<const sockaddr*>(sa);
  if (s->sa_family == AF_INET) {
    auto* in = static_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return {buf, ntohs(in->sin_port)};
  }
  if (s->sa_family == AF_INET6) {
    auto* in6 = static_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return {buf, ntohs(in6->sin6_port)};
  }
  return {"", 0};
}

std::string DurationText(std::chrono::milliseconds d) {
  // 90000 ms gives "90 秒"; 200 ms goes through {:g} and gives "0.2 秒".
  if (d.count() % 1000 == 0) return fmt::format("{} 秒", d.count() / 1000);
  return fmt::format("{:g} 秒", double(d.count()) / 1000.0);
}

Error URLError(const std::string& method, const std::string& url, const Error& cause) {
  return WrapReasonFirst(
      fmt::format("{} \"{}\": ", MethodWord(method), util::HideURLCredentials(url)), cause);
}

bool IsURLError(const Error& e) {
  const Error* c = e.cause();
  if (c == nullptr) return false;
  const std::string m = TechnicalText(e);
  const std::string tail = ": " + TechnicalText(*c);
  auto quote = m.find(" \"");
  return m.size() > tail.size() && m.ends_with(tail) && quote != std::string::npos && quote > 0 &&
         std::isupper(static_cast<unsigned char>(m[0]));
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  auto loaded = platform::LoadCurl();
  if (!loaded) return loaded.error();
  const platform::CurlLib* curl = *loaded;
  CURLU* u = curl->url();
  std::string out;
  bool ok = curl->url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
            curl->url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK;
  char* s = nullptr;
  if (ok && curl->url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK) out = s;
  curl->free(s);
  curl->url_cleanup(u);
  // An empty result means that either set or the get failed.
  if (out.empty()) return Errorf("无法解析跳转地址: {}", util::HideURLCredentials(ref));
  return out;
}

URLParts SplitURL(const std::string& url) {
  URLParts parts;
  const platform::CurlLib* curl = platform::CurlOrNull();
  // Without libcurl the parts stay empty, with port 0.
  if (curl == nullptr) return parts;
  CURLU* u = curl->url();
  // CURLU_NON_SUPPORT_SCHEME lets URLs with any scheme parse.
  if (curl->url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* s = nullptr;
    if (curl->url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK) parts.scheme = s;
    curl->free(s);
    // s is reset so that a failed get cannot hand back the pointer that was already freed.
    s = nullptr;
    if (curl->url_get(u, CURLUPART_HOST, &s, 0) == CURLUE_OK) parts.host = s;
    curl->free(s);
    s = nullptr;
    // CURLU_DEFAULT_PORT gives the scheme's port when none is written, for example 443 for https.
    if (curl->url_get(u, CURLUPART_PORT, &s, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = std::atoi(s);
    }
    curl->free(s);
  }
  curl->url_cleanup(u);
  // Bracketed IPv6 hosts come back with their brackets; callers want the address.
  if (parts.host.size() > 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

}  // namespace th::dl::internal
