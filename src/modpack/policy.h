// Which download addresses a modpack may use without asking the user.
//
// Packs name arbitrary addresses for their files. Only https addresses count, and only
// on the fixed allow-list of well-known file hosts (the Modrinth CDN, GitHub's three
// hosts, GitLab) or on a host the user explicitly trusted for modpacks; everything else
// waits for the user as a pending file. `HostIsPublic` decides whether a host the user
// has just confirmed resolves only to public internet addresses.
//
// A Policy is immutable after construction and safe to share between threads.
// `HostIsPublic` may block up to its lookup limit (5 s) in name resolution.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::app {
struct Endpoints;
}

namespace th::modpack {

// Whether the user trusts a host (lower case, no trailing dot, no port). Empty = none.
using TrustFn = std::function<bool(std::string_view host)>;
// Name resolution to IPv4 and IPv6 address texts.
using LookupFn =
    std::function<Result<std::vector<std::string>>(std::stop_token, const std::string& host)>;

// The normalised host of a well-formed https address with a host: the address trimmed
// of blanks and parsed (scheme compared in lower case), the port dropped, one trailing
// "." removed, lower-cased. Empty when the address is anything else.
std::string httpsHost(std::string_view url);

// The distinct hosts of the https addresses among `urls`, in order of first appearance.
std::vector<std::string> HostOf(const std::vector<std::string>& urls);

// Addresses split by `classifyURLs`: each trimmed, in the given order.
struct ClassifiedURLs {
  std::vector<std::string> allowed;  // https on an allowed or trusted host
  std::vector<std::string> other;    // other https addresses
};

class Policy {
 public:
  // The allow-list is `Endpoints::pack_hosts`. `lookup` defaults to the system
  // resolver; `lookup_limit` bounds every resolution of HostIsPublic.
  explicit Policy(const app::Endpoints& endpoints, LookupFn lookup = nullptr,
                  std::chrono::milliseconds lookup_limit = std::chrono::seconds(5));

  // Whether `host` is allowed: one trailing "." and then one trailing ":443" removed,
  // lower-cased; on the allow-list, else what `trust` says (not allowed without one).
  bool IsAllowedHost(std::string_view host, const TrustFn& trust) const;
  // The normalised host of `url` and whether it is allowed; ("", false) for anything
  // but a well-formed https address with a host. The port plays no part.
  std::pair<std::string, bool> AllowedURL(std::string_view url, const TrustFn& trust) const;
  // Splits addresses into allowed https and other https; the rest are dropped.
  ClassifiedURLs classifyURLs(const std::vector<std::string>& urls, const TrustFn& trust) const;
  // Whether `host` (a name or an IP address text) is, or resolves only to, public
  // addresses. A failed or empty lookup, or a lookup past the limit, is not public.
  bool HostIsPublic(std::string_view host) const;

  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;
  LookupFn lookup_;
  std::chrono::milliseconds lookup_limit_;
};

}  // namespace th::modpack
