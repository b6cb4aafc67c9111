/*
 * Finds the proxy libcurl would take from the environment for a URL and turns a configured proxy
 * into text that can be shown to the user. EnvironmentProxy picks a variable by the URL's scheme,
 * falls back to all_proxy, and lets no_proxy cancel the choice through NoProxyCovers.
 * ProxyVariableHolding checks the variables in turn to name the one that held a given proxy.
 * ProxyAddress strips scheme, path and credentials, and ProxyHost builds on it.
 * ProxySettingFaultOf asks the loaded libcurl how it parses a setting. Nothing is cached: each
 * call reads the environment again.
 */
#include "dl/proxy_env.h"

#include <cstdlib>

#include "dl/transfer.h"
#include "platform/curl_lib.h"
#include "util/text.h"

namespace th::dl::internal {

namespace {

const char* Env(const std::string& name) { return std::getenv(name.c_str()); }

}  // namespace

bool NoProxyCovers(std::string_view list, std::string_view host_text) {
  const std::string host = util::ToLowerASCII(host_text);
  for (const std::string& raw : util::Split(list, ",")) {
    std::string entry = util::ToLowerASCII(util::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // More than one colon marks an IPv6 entry, whose last colon is not a port separator:
    // "example.com:8080" becomes "example.com", while "::1" stays whole.
    const bool ipv6 = entry.find(':') != entry.rfind(':');
    if (auto colon = entry.rfind(':'); colon != std::string::npos && !ipv6) {
      entry = entry.substr(0, colon);
    }
    // A leading dot is dropped, so ".b.example" matches "b.example" itself and "x.b.example"; the
    // "." + entry suffix keeps "notb.example" from matching.
    if (!entry.empty() && entry[0] == '.') entry = entry.substr(1);
    if (!entry.empty() && (host == entry || host.ends_with("." + entry))) return true;
  }
  return false;
}

std::string EnvironmentProxy(const std::string& url) {
  const URLParts parts = SplitURL(url);
  const std::string scheme = util::ToLowerASCII(parts.scheme);
  const std::string name = scheme + "_proxy";
  const char* proxy = Env(name);
  if (proxy == nullptr && scheme != "http") proxy = Env(util::ToUpperASCII(name));
  if (proxy == nullptr) proxy = Env("all_proxy");
  if (proxy == nullptr) proxy = Env("ALL_PROXY");
  // A variable that is set but empty stops the fallback: https_proxy="" returns "" even when
  // ALL_PROXY is set.
  if (proxy == nullptr || *proxy == '\0') return "";
  const char* no_proxy = Env("no_proxy");
  if (no_proxy == nullptr) no_proxy = Env("NO_PROXY");
  if (no_proxy != nullptr && NoProxyCovers(no_proxy, parts.host)) return "";
  return proxy;
}

std::string ProxyAddress(std::string_view proxy) {
  if (auto scheme = proxy.find("://"); scheme != std::string_view::npos) {
    proxy.remove_prefix(scheme + 3);
  }
  proxy = proxy.substr(0, proxy.find_first_of("/?#"));
  if (auto at = proxy.rfind('@'); at != std::string_view::npos) proxy.remove_prefix(at + 1);
  return std::string(proxy);
}

std::string ProxyHost(std::string_view proxy) {
  std::string address = ProxyAddress(proxy);
  // "[::1]:8080" gives "::1"; any other address is cut at its first colon, so "host:8080" gives
  // "host".
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.find(':'));
}

ProxySettingFault ProxySettingFaultOf(std::string_view proxy) {
  const platform::CurlLib* curl = platform::CurlOrNull();
  if (curl == nullptr) return ProxySettingFault::kNone;
  platform::CurlURL u(curl->url());
  // The flags libcurl itself reads a proxy setting with.
  if (curl->url_set(u.get(), CURLUPART_URL, std::string(proxy).c_str(),
                    CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) != CURLUE_OK) {
    // With CURLU_GUESS_SCHEME, "host:8080" is read as an http URL, so a failure here means the
    // text is not a URL even with a scheme added.
    return ProxySettingFault::kSyntax;
  }
  char* s = nullptr;
  std::string scheme;
  if (curl->url_get(u.get(), CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s != nullptr) scheme = s;
  curl->free(s);
  scheme = util::ToLowerASCII(scheme);
  for (std::string_view known :
       {"http", "https", "socks", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return ProxySettingFault::kNone;
  }
  return ProxySettingFault::kScheme;
}

std::string ProxyVariableHolding(const std::string& url, std::string_view proxy) {
  const std::string name = util::ToLowerASCII(SplitURL(url).scheme) + "_proxy";
  for (const std::string& variable :
       {name, util::ToUpperASCII(name), std::string("all_proxy"), std::string("ALL_PROXY")}) {
    const char* value = Env(variable);
    if (value == nullptr || *value == '\0') continue;
    if (proxy == value || proxy == std::string("http://") + value) return variable;
  }
  return "";
}

}  // namespace th::dl::internal
