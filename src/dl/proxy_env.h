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

}  // namespace th::dl::internal
