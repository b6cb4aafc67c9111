// Which proxy the environment names for a request, and how to name a proxy to the user.
// Internal to src/dl; reads the environment, any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::dl::internal {

// Whether a NO_PROXY list ("a.example, .b.example, *") names `host`: "*", the host
// itself, or a domain it lies in (a port on an entry is ignored).
bool NoProxyCovers(std::string_view list, std::string_view host);

// The proxy libcurl takes from the environment for `url`, as it takes it: "<scheme>_proxy",
// else the same name in capitals (never HTTP_PROXY), else all_proxy or ALL_PROXY; none
// when no_proxy (or NO_PROXY) names the host. libcurl of this system cannot say whether a
// request went through a proxy, so a failure names the proxy from this.
std::string EnvironmentProxy(const std::string& url);

// A proxy as the user wrote it ("http://user:pw@host:8080/"), told without its scheme,
// its password or its path: "host:8080".
std::string ProxyAddress(std::string_view proxy);
// Its host alone: "host".
std::string ProxyHost(std::string_view proxy);

// Why libcurl cannot use a proxy setting at all, before it connects anywhere.
enum class ProxySettingFault {
  kNone,
  kSyntax,  // not a URL, even with "http://" put before it ("Unsupported proxy syntax")
  kScheme,  // a scheme that names no kind of proxy ("Unsupported proxy scheme")
};
// What libcurl makes of `proxy` as it reads a proxy setting: parsed as a URL with the
// scheme guessed when none is written, then its scheme one of http, https, socks,
// socks4, socks4a, socks5 and socks5h. kNone when libcurl cannot be loaded.
ProxySettingFault ProxySettingFaultOf(std::string_view proxy);

// The proxy variable of the environment that holds `proxy` (as written, or with
// "http://" put before it) for a request of `url`: "<scheme>_proxy", the same in
// capitals, all_proxy, ALL_PROXY in this order; "" when none does.
std::string ProxyVariableHolding(const std::string& url, std::string_view proxy);

}  // namespace th::dl::internal
