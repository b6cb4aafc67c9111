/*
 * Judges download addresses for pack files. httpsHost reduces a URL to its lower-case https host
 * through the curl URL parser, and Policy compares hosts with the configured pack hosts plus an
 * optional trust callback. classifyURLs uses this to split a file's URLs into allowed and other,
 * dropping non-https ones. HostIsPublic decides whether a host resolves only to public addresses,
 * using the injected lookup within a time limit.
 */
#include "modpack/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "app/endpoints.h"
#include "dl/guarded.h"
#include "platform/curl_lib.h"
#include "util/text.h"

namespace th::modpack {

namespace {

std::string Normalise(std::string_view host) {
  // Drops one trailing dot and lower-cases: "Example.COM." becomes "example.com".
  if (host.ends_with('.')) host.remove_suffix(1);
  return util::ToLowerASCII(host);
}

}  // namespace

std::string httpsHost(std::string_view url) {
  std::string text(util::TrimSpace(url));
  // Every refusal returns "", which callers read as "no https host".
  if (text.empty() || text.find('\0') != std::string::npos) return "";
  // "https:///x" has no host, however kindly a parser reads it.
  if (size_t at = text.find("://"); at != std::string::npos && at + 3 < text.size() &&
                                    (text[at + 3] == '/' || text[at + 3] == '\\')) {
    return "";
  }
  const platform::CurlLib* curl = platform::CurlOrNull();
  if (curl == nullptr) return "";
  platform::CurlURL u(curl->url());
  // CURLU_NON_SUPPORT_SCHEME lets any scheme parse, so the scheme test below decides. A missing
  // curl library also gives "".
  if (!u ||
      curl->url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* part = nullptr;
  std::string scheme, host;
  if (curl->url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
  curl->free(part);
  part = nullptr;
  if (curl->url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
  curl->free(part);
  if (util::ToLowerASCII(scheme) != "https") return "";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  host = Normalise(host);
  // A name of dots ("https://../") or with an empty last label is no host at all.
  if (host.empty() || host.ends_with('.')) return "";
  return host;
}

std::vector<std::string> HostOf(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& u : urls) {
    std::string h = httpsHost(u);
    // Hosts are de-duplicated in first-seen order, and URLs that are not https leave no entry.
    if (!h.empty() && std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  return out;
}

Policy::Policy(const app::Endpoints& endpoints, LookupFn lookup,
               std::chrono::milliseconds lookup_limit)
    : lookup_(lookup ? std::move(lookup) : LookupFn(dl::lookupAddrs)), lookup_limit_(lookup_limit) {
  for (const std::string& h : endpoints.pack_hosts) hosts_.push_back(Normalise(h));
}

bool Policy::IsAllowedHost(std::string_view host, const TrustFn& trust) const {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.ends_with(":443")) host.remove_suffix(4);
  const std::string h = util::ToLowerASCII(host);
  // Exact match only: a subdomain of a listed host is allowed only when trust accepts it. trust
  // receives the lower-cased host.
  if (std::find(hosts_.begin(), hosts_.end(), h) != hosts_.end()) return true;
  return trust && trust(h);
}

std::pair<std::string, bool> Policy::AllowedURL(std::string_view url, const TrustFn& trust) const {
  std::string host = httpsHost(url);
  if (host.empty()) return {"", false};
  const bool ok = IsAllowedHost(host, trust);
  return {std::move(host), ok};
}

ClassifiedURLs Policy::classifyURLs(const std::vector<std::string>& urls,
                                    const TrustFn& trust) const {
  ClassifiedURLs out;
  for (const std::string& u : urls) {
    std::string host = httpsHost(u);
    // URLs without an https host are dropped from both lists; kept URLs are stored trimmed.
    if (host.empty()) continue;
    (IsAllowedHost(host, trust) ? out.allowed : out.other)
        .push_back(std::string(util::TrimSpace(u)));
  }
  return out;
}

bool Policy::HostIsPublic(std::string_view host) const {
  std::string_view h = util::TrimSpace(host);
  if (h.ends_with('.')) h.remove_suffix(1);
  const std::string name = util::ToLowerASCII(h);
  if (name.empty()) return false;
  // An address text is judged as it is, without a lookup.
  const std::string bare = name.substr(0, name.find('%'));
  unsigned char buf[16];
  if (inet_pton(AF_INET, bare.c_str(), buf) == 1 || inet_pton(AF_INET6, bare.c_str(), buf) == 1) {
    return dl::AddrIsPublic(name);
  }
  // A default stop_token never fires, so only lookup_limit_ bounds the wait. A failed lookup or no
  // address gives false, and one non-public address is enough to refuse.
  auto addrs = dl::lookupWithin(lookup_, std::stop_token(), name, lookup_limit_);
  if (!addrs || addrs->empty()) return false;
  return std::all_of(addrs->begin(), addrs->end(),
                     [](const std::string& ip) { return dl::AddrIsPublic(ip); });
}

}  // namespace th::modpack
