// The guarded HTTP client, for downloads from links that the user did not type and
// the application does not know in advance (modpack contents, hosts a pack named).
//
// A guarded client connects only to public internet addresses: every address that is
// actually dialled is judged at connect time (so a name that re-resolves to a private
// address cannot pass), redirects are followed by hand only to https URLs and at most
// 9 times, and when the environment routes a request through a proxy the target's
// name is checked before the proxy sees it. Make a new one for each import; it is safe
// for concurrent use and the guard functions keep no state.
//
// What counts as public and how names resolve are a `GuardPolicy` given to the
// constructor; production code always uses the default policy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dl/client.h"
#include "util/result.h"

namespace th::dl {

// Whether `ip` (IPv4 or IPv6 text; a zone is ignored) is a public unicast address.
// Invalid text is not public.
bool AddrIsPublic(std::string_view ip);

// The reason why the lower-cased host `name` is not a public domain name, or "".
std::string notPublicName(std::string_view name);

// The IPv4 and IPv6 addresses of `host` from the system resolver.
Result<std::vector<std::string>> lookupAddrs(std::stop_token stop, const std::string& host);

// `lookup` of `host` on a thread of its own, waited for at most `limit` (or until
// `stop`): the system resolver cannot be interrupted, so a late answer is dropped and
// the call fails with "解析超时（...）".
Result<std::vector<std::string>> lookupWithin(
    const std::function<Result<std::vector<std::string>>(std::stop_token, const std::string&)>&
        lookup,
    std::stop_token stop, const std::string& host, std::chrono::milliseconds limit);

// Refuses a connection to `ip` (numeric text) on `port` unless the policy calls it
// public. Error texts name the dialled address ("1.2.3.4:443", "[::1]:443").
Status controlPublic(std::string_view ip, int port,
                     const std::function<bool(std::string_view)>& is_public = AddrIsPublic);

// Whether a redirect to `next_url` may be followed after `requests_so_far` requests in
// the chain (the first request counts as 1).
Status guardedRedirect(const std::string& next_url, int requests_so_far);

struct GuardPolicy {
  // What counts as a public address. Default: AddrIsPublic.
  std::function<bool(std::string_view ip)> is_public;
  // Name resolution for the proxied-target check and for direct connections. Default:
  // lookupAddrs for the check, libcurl's own resolver for connections.
  std::function<Result<std::vector<std::string>>(std::stop_token, const std::string& host)> lookup;
  // The proxy for a URL ("" = none). Default: the standard environment variables.
  std::function<std::string(const std::string& url)> proxy_for;
  // Extra trusted CA file (tests); empty = the system's bundle.
  std::string ca_file;
};

// The connection policy a guarded `Client` applies (see client.h). Shared, immutable.
class Guard {
 public:
  Guard(std::function<bool(std::string_view)> known, GuardPolicy policy);

  bool IsPublic(std::string_view ip) const { return policy_.is_public(ip); }
  // The proxy for `url`, or "".
  std::string ProxyFor(const std::string& url) const { return policy_.proxy_for(url); }
  // Addresses to dial for `host`, when the policy brings its own resolver; empty means
  // "let the transport resolve".
  Result<std::vector<std::string>> Pin(std::stop_token stop, const std::string& host) const;
  // The check of a proxied request's target host (the URL's host without port).
  Status CheckProxiedTarget(std::stop_token stop, std::string host) const;

 private:
  std::function<bool(std::string_view)> known_;
  GuardPolicy policy_;
  bool custom_lookup_ = false;
};

// A new guarded client. `known` (may be null) accepts trusted download hosts, which skip
// name resolution in the proxied-target check.
std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view host)> known);
// The same with an explicit policy (tests admit 127.0.0.1 this way).
std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view host)> known,
                                      GuardPolicy policy);

}  // namespace th::dl
