/*
 * Keeps downloads on public internet hosts. InPrefix, V4IsPublic, V6IsPublic and AddrIsPublic
 * classify literal addresses, notPublicName rejects names that look internal or are an IP in
 * disguise, and lookupAddrs and lookupWithin resolve names under a time limit. Guard fills any
 * unset look-up, address test or proxy choice in its policy with the defaults here.
 * CheckProxiedTarget vets a host by name and resolved addresses, controlPublic vets one dial
 * address, guardedRedirect limits redirects, and GuardedClient builds a Client holding a Guard.
 */
#include "dl/guarded.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "dl/proxy_env.h"
#include "dl/transfer.h"
#include "util/text.h"
#include "util/thread_start.h"
#include "util/url_credentials.h"

namespace th::dl {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Whether the first `bits` bits of `a` equal those of `prefix`.
bool InPrefix(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
  // Compares byte by byte, masking the last partial byte; prefix bytes beyond the list count as
  // zero. Example {172, 16} with 12 bits: byte 0 must be 172, then bits is 4 and the mask 0xf0, so
  // any a[1] from 16 to 31 matches.
  const uint8_t* p = prefix.begin();
  for (int i = 0; bits > 0; i++, bits -= 8) {
    uint8_t pb = i < int(prefix.size()) ? p[i] : 0;
    uint8_t mask = bits >= 8 ? 0xff : uint8_t(0xff << (8 - bits));
    if ((a[i] & mask) != (pb & mask)) return false;
  }
  return true;
}

bool V4IsPublic(const uint8_t* a) {
  struct Net {
    std::initializer_list<uint8_t> prefix;
    int bits;
  };
  static const Net kNotPublic[] = {
      {{127}, 8},            // loopback
      {{10}, 8},             // private
      {{172, 16}, 12},       // private
      {{192, 168}, 16},      // private
      {{169, 254}, 16},      // link-local unicast
      {{224}, 4},            // multicast, link-local multicast included
      {{0}, 8},              // the current network; 0.0.0.0 included
      {{100, 64}, 10},       // carrier-grade NAT
      {{192, 0, 0}, 24},     // IETF protocol assignments
      {{192, 0, 2}, 24},     // TEST-NET-1
      {{198, 51, 100}, 24},  // TEST-NET-2
      {{203, 0, 113}, 24},   // TEST-NET-3
      {{240}, 4},            // reserved, broadcast included
  };
  for (const Net& n : kNotPublic) {
    if (InPrefix(a, n.prefix, n.bits)) return false;
  }
  return true;
}

bool V6IsPublic(const Bytes16& a) {
  // These two exact addresses are refused before the embedded-IPv4 test below, which would
  // otherwise judge them by their last four bytes.
  static const Bytes16 kZero{};
  Bytes16 loop{};
  loop[15] = 1;
  if (a == kZero || a == loop) return false;  // unspecified, loopback
  struct Net {
    std::initializer_list<uint8_t> prefix;
    int bits;
  };
  static const Net kNotPublic[] = {
      {{0xfc}, 7},                                 // unique local (private)
      {{0xfe, 0x80}, 10},                          // link-local unicast
      {{0xff}, 8},                                 // multicast
      {{0xfe, 0xc0}, 10},                          // deprecated site-local
      {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
      {{0x20, 0x01, 0x00, 0x00}, 32},              // Teredo
      {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use NAT64
  };
  for (const Net& n : kNotPublic) {
    if (InPrefix(a.data(), n.prefix, n.bits)) return false;
  }
  // Forms that carry an IPv4 address are judged by that address.
  if (InPrefix(a.data(), {0x00, 0x64, 0xff, 0x9b}, 96) || InPrefix(a.data(), {}, 96)) {
    // a.data() + 12 is the last four bytes; an empty prefix with 96 bits demands that the first
    // twelve bytes be zero.
    return V4IsPublic(a.data() + 12);
  }
  // Here the IPv4 address sits in bytes 2 to 5, right after the 16-bit prefix.
  if (InPrefix(a.data(), {0x20, 0x02}, 16)) return V4IsPublic(a.data() + 2);
  return true;
}

std::string DialText(std::string_view ip, int port) {
  // A colon means IPv6, bracketed so the port stays separable, as in [::1]:443.
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

bool IsIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string Getenv(const char* upper, const char* lower) {
  // An empty upper-case value counts as unset; neither set gives an empty string.
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// The standard proxy choice from the environment: HTTPS_PROXY/HTTP_PROXY by scheme,
// never for loopback targets, and not for hosts that NO_PROXY names (exact host,
// domain suffix, "*").
std::string ProxyFromEnvironment(const std::string& url) {
  auto parts = internal::SplitURL(url);
  std::string proxy = parts.scheme == "https" ? Getenv("HTTPS_PROXY", "https_proxy")
                                              : Getenv("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  std::string host = util::ToLowerASCII(parts.host);
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || host.starts_with("127.")) {
    return "";
  }
  if (internal::NoProxyCovers(Getenv("NO_PROXY", "no_proxy"), host)) return "";
  // A proxy value without a scheme is taken as an HTTP proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace

Result<std::vector<std::string>> lookupWithin(
    const std::function<Result<std::vector<std::string>>(std::stop_token, const std::string&)>&
        lookup,
    std::stop_token stop, const std::string& host, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<Result<std::vector<std::string>>> result;
  };
  // The worker holds the shared state through its own shared_ptr copy, and lookup and host by
  // value, so all of them outlive this call when the worker is detached after a time-out.
  auto shared = std::make_shared<Shared>();
  auto started = util::StartJThread([shared, lookup, host](std::stop_token st) {
    auto r = lookup(st, host);
    std::lock_guard lock(shared->mu);
    shared->result = std::move(r);
    shared->cv.notify_all();
  });
  // Asked on this thread the look-up would have no time limit.
  if (!started) return Error::Wrap("解析失败: " + started.error().message(), started.error());
  std::jthread worker = std::move(*started);
  std::unique_lock lock(shared->mu);
  // Wakes on a result, at the time limit or on stop; the predicate is read under the mutex the
  // worker writes under.
  shared->cv.wait_for(lock, stop, limit, [&] { return shared->result.has_value(); });
  if (shared->result) {
    lock.unlock();
    return *shared->result;
  }
  lock.unlock();
  // The worker is asked to stop and left running detached; a late result lands in state nobody
  // reads.
  worker.request_stop();
  worker.detach();
  if (stop.stop_requested()) return ErrCanceled;
  return Errorf("解析超时（{}）", internal::DurationText(limit));
}

bool AddrIsPublic(std::string_view ip) {
  std::string s(ip.substr(0, ip.find('%')));  // a zone does not change the verdict
  uint8_t v4[4];
  Bytes16 v6;
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) return V4IsPublic(v4);
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return false;
  if (InPrefix(v6.data(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) {
    return V4IsPublic(v6.data() + 12);  // ::ffff:a.b.c.d
  }
  return V6IsPublic(v6);
}

std::string notPublicName(std::string_view name) {
  // Only the last label is examined. "localhost" has no dot and gets the first message; a last
  // label that is all digits, empty as in "a.", or starting with "0x" gets the second; an empty
  // return means no objection.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "这不是一个公网域名";
  std::string_view last = name.substr(dot + 1);
  if (last.starts_with("0x") ||
      std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "这是 IP 地址的另一种写法";
  }
  // Each suffix starts with a dot, so "mylocal.com" does not match ".local".
  static const char* kInternal[] = {".localhost", ".local",     ".lan",
                                    ".internal",  ".intranet",  ".corp",
                                    ".home",      ".home.arpa", ".localdomain"};
  for (const char* end : kInternal) {
    if (name.ends_with(end)) return "这是内网用的域名";
  }
  return "";
}

Result<std::vector<std::string>> lookupAddrs(std::stop_token stop, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo blocks without watching the stop token; stop is checked only after it returns, and
  // res is freed on that path too.
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (stop.stop_requested()) {
    if (res) freeaddrinfo(res);
    return ErrCanceled;
  }
  if (rc != 0) return Errorf("无法解析 {}: {}", host, gai_strerror(rc));
  std::vector<std::string> out;
  // Resolver order is kept with duplicate addresses dropped; the port is ignored.
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    auto [ip, port] = internal::SockaddrText(p->ai_addr);
    if (!ip.empty() && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return Errorf("无法解析 {}: 没有地址", host);
  return out;
}

Status controlPublic(std::string_view ip, int port,
                     const std::function<bool(std::string_view)>& is_public) {
  // The zone is cut only for the syntax test; is_public gets the full text, and AddrIsPublic cuts
  // the zone itself.
  std::string host(ip.substr(0, ip.find('%')));
  // Anything but a literal IP, such as a host name, is refused rather than resolved here.
  if (!IsIP(host)) return Errorf("已拦截地址不明的连接: {}", DialText(ip, port));
  if (!is_public(ip)) {
    return Errorf("已拒绝连接非公网地址 {}（只下载公网站点）", DialText(ip, port));
  }
  return Ok();
}

Status guardedRedirect(const std::string& next_url, int requests_so_far) {
  constexpr int kMaxRequests = 10;
  // Once 10 requests have been made, any further redirect is refused.
  if (requests_so_far >= kMaxRequests) return Errorf("跳转超过 {} 次，已中断", kMaxRequests);
  auto parts = internal::SplitURL(next_url);
  // Only https targets with a host are followed; the message hides URL credentials.
  if (util::ToLowerASCII(parts.scheme) != "https" || parts.host.empty()) {
    return Errorf("重定向到不允许的地址: {}", util::HideURLCredentials(next_url));
  }
  return Ok();
}

Guard::Guard(std::function<bool(std::string_view)> known, GuardPolicy policy)
    : known_(std::move(known)), policy_(std::move(policy)) {
  // Recorded before the defaults fill policy_.lookup, after which it is never null.
  custom_lookup_ = policy_.lookup != nullptr;
  if (!policy_.is_public) policy_.is_public = AddrIsPublic;
  if (!policy_.lookup) policy_.lookup = lookupAddrs;
  if (!policy_.proxy_for) policy_.proxy_for = ProxyFromEnvironment;
}

Result<std::vector<std::string>> Guard::Pin(std::stop_token stop, const std::string& host) const {
  // An empty list unless a caller-supplied look-up exists and the host is a non-empty name.
  if (!custom_lookup_ || host.empty() || IsIP(host)) return std::vector<std::string>{};
  return policy_.lookup(stop, host);
}

Status Guard::CheckProxiedTarget(std::stop_token stop, std::string host) const {
  // One trailing dot is dropped and the name lower-cased, so "Example.COM." and "example.com" get
  // the same verdict.
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = util::ToLowerASCII(host);
  if (host.empty()) return Error("下载地址里没有主机名");
  if (IsIP(host)) {
    if (IsPublic(host)) return Ok();
    return Errorf("已拒绝连接非公网地址 {}（只下载公网站点）", host);
  }
  if (std::string why = notPublicName(host); !why.empty()) {
    return Errorf("已拒绝连接 {}：{}（只下载公网站点）", host, why);
  }
  // Hosts that known_ accepts skip resolution, but the checks above still apply to them.
  if (known_ && known_(host)) return Ok();
  // Cancellation is returned as it is; other look-up failures are wrapped so Is() still finds
  // their cause.
  auto addrs = lookupWithin(policy_.lookup, stop, host, std::chrono::seconds(5));
  if (!addrs) {
    if (addrs.error().Is(ErrCanceled)) return addrs.error();
    return Error::Wrap(fmt::format("无法确认站点 {} 的地址（{}），已拒绝连接（只下载公网站点）",
                                   host, addrs.error().message()),
                       addrs.error());
  }
  // A single non-public address refuses the whole host.
  for (const std::string& a : *addrs) {
    if (!IsPublic(a)) {
      return Errorf("站点 {} 解析到非公网地址 {}，已拒绝连接（只下载公网站点）", host, a);
    }
  }
  return Ok();
}

std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view host)> known) {
  return GuardedClient(std::move(known), GuardPolicy{});
}

std::shared_ptr<Client> GuardedClient(std::function<bool(std::string_view host)> known,
                                      GuardPolicy policy) {
  ClientOptions options{
      .ca_file = policy.ca_file,
      .connect_timeout = std::chrono::seconds(45),  // 30 s to connect + 15 s for TLS
      .header_timeout = std::chrono::seconds(60),
      .max_idle = 8,
  };
  // policy is moved here, which is why ca_file was copied into options first.
  auto guard = std::make_shared<const Guard>(std::move(known), std::move(policy));
  return std::make_shared<Client>(std::move(options), std::move(guard));
}

}  // namespace th::dl
