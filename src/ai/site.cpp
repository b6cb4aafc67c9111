#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "ai/client.h"
#include "platform/curl_lib.h"
#include "util/text.h"

namespace th::ai {

namespace {

// One part of a parsed URL; nullopt when the URL has none.
std::optional<std::string> Part(CURLU* u, CURLUPart what) {
  // Part relies on the library already being loaded; it is only reached after LoadCurl succeeded
  // in ParseBaseURL.
  const platform::CurlLib* curl = &platform::LoadedCurl();
  char* s = nullptr;
  // A failed lookup and a null string both give nullopt, so callers treat a part curl cannot
  // return as absent.
  if (curl->url_get(u, what, &s, 0) != CURLUE_OK || s == nullptr) return std::nullopt;
  std::string out(s);
  // The text was allocated by curl, so it is copied first and then freed through curl.
  curl->free(s);
  return out;
}

}  // namespace

th::Result<BaseURL> ParseBaseURL(std::string_view text) {
  std::string t(util::TrimSpace(text));
  if (t.empty()) return Error("接口地址是空的");
  const Error notURL("接口地址要以 http:// 或 https:// 开头");
  auto loaded = platform::LoadCurl();
  if (!loaded) return loaded.error();
  const platform::CurlLib* curl = *loaded;
  platform::CurlURL u(curl->url());
  // This flag lets curl accept any scheme, so an unknown scheme reaches the check below and gets
  // the same notURL message.
  if (curl->url_set(u.get(), CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return notURL;
  }
  BaseURL b;
  b.scheme = util::ToLowerASCII(Part(u.get(), CURLUPART_SCHEME).value_or(""));
  b.host = util::ToLowerASCII(Part(u.get(), CURLUPART_HOST).value_or(""));
  if ((b.scheme != "http" && b.scheme != "https") || b.host.empty()) return notURL;
  // curl returns an IPv6 host in brackets. Stripping them turns "[::1]" into "::1", which
  // inet_pton can read; siteOf adds the brackets back.
  if (b.host.front() == '[' && b.host.back() == ']') b.host = b.host.substr(1, b.host.size() - 2);
  auto query = Part(u.get(), CURLUPART_QUERY), fragment = Part(u.get(), CURLUPART_FRAGMENT);
  if (Part(u.get(), CURLUPART_USER) || Part(u.get(), CURLUPART_PASSWORD) ||
      (query && !query->empty()) || (fragment && !fragment->empty())) {
    return Error("接口地址里不能带账号密码、问号或井号后面的部分");
  }
  // The port stays text and is "" when none was written.
  b.port = Part(u.get(), CURLUPART_PORT).value_or("");
  b.path = Part(u.get(), CURLUPART_PATH).value_or("");
  return b;
}

std::string siteOf(std::string_view base) {
  auto b = ParseBaseURL(base);
  if (!b) return "";
  std::string host = b->host.find(':') != std::string::npos ? "[" + b->host + "]" : b->host;
  std::string site = b->scheme + "://" + host;
  bool dflt = b->port.empty() || (b->scheme == "https" && b->port == "443") ||
              (b->scheme == "http" && b->port == "80");
  if (!dflt) site += ":" + b->port;
  return site;
}

bool SameSite(std::string_view a, std::string_view b) {
  std::string s = siteOf(a);
  // An unparsable URL yields "", which never matches, not even another unparsable one.
  return !s.empty() && s == siteOf(b);
}

// Whether a key may travel to `b` in clear: the host is this computer, a private
// network or a link-local address (names other than "localhost" are not trusted).
bool clearTextAllowed(const BaseURL& b) {
  // Subdomains of localhost also pass, e.g. "api.localhost".
  if (b.host == "localhost" || b.host.ends_with(".localhost")) return true;
  unsigned char a[16];
  if (inet_pton(AF_INET, b.host.c_str(), a) == 1) {
    // The 172 test keeps second bytes 16 to 31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
  }
  if (inet_pton(AF_INET6, b.host.c_str(), a) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(a, kLoop, 16) == 0) return true;
    if ((a[0] & 0xFE) == 0xFC) return true;                 // fc00::/7 unique local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10 link-local
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, kMapped, 12) == 0) {
      char v4[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a + 12, v4, sizeof v4);
      return clearTextAllowed(BaseURL{.scheme = b.scheme, .host = v4});
    }
  }
  // Other names and every public address end here.
  return false;
}

}  // namespace th::ai
