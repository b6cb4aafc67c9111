/*
 * Runs HTTP requests over the libcurl that platform::LoadCurl provides. Each hop uses one easy
 * handle, driven through a multi handle borrowed from the client's Pool. Stream loops over hops:
 * guarded clients follow redirects themselves, checking each target first, while plain clients let
 * libcurl follow them. Perform configures the handle, then polls it against the overall, header
 * and idle deadlines and the stop token, and turns the outcome into an Error. One Exchange per hop
 * is shared with libcurl's callbacks: OnHeader collects headers, OnBody announces the head once
 * and feeds the BodySink, and OnOpenSocket checks guarded direct connections. Do wraps Stream with
 * a size-capped in-memory sink.
 */
#include "dl/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <tuple>

#include "dl/guarded.h"
#include "dl/net_reason.h"
#include "dl/proxy_env.h"
#include "dl/transfer.h"
#include "platform/curl_lib.h"
#include "platform/words.h"
#include "util/text.h"
#include "util/url_credentials.h"

namespace th::dl {

// Built on the first call only (a function-local static), so every later call returns a view of
// the same string.
std::string_view UserAgent() {
  static const std::string agent =
      fmt::format("Tarnhold/1.0 (Minecraft server setup tool; {})", platform::SystemWords().os);
  return agent;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The loaded libcurl, for code that runs after Perform found it loadable.
const platform::CurlLib& Curl() { return **platform::LoadCurl(); }

// Only these five codes are followed; 300 and 304 count as final answers.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one exchange (one hop), shared with libcurl's callbacks.
struct Exchange {
  const HttpRequest* request = nullptr;
  const BodySink* sink = nullptr;
  const Guard* guard = nullptr;  // set for direct connections of guarded clients
  bool hold_redirects = false;   // redirects are followed by the caller
  HttpResponse response;
  bool head_sent = false;
  bool stop_body = false;  // on_head declined the body
  bool headers_done = false;
  // Reset by every body chunk; Perform measures the idle limit from here, so it also counts from
  // the start of the hop.
  Clock::time_point last_data;
  std::optional<Error> failure;  // our own reason for aborting, preferred over curl's
  std::optional<Error> refusal;  // the first connection the guard refused
  CURL* easy = nullptr;
  // The proxy of a guarded client's request ("" = none); plain clients leave the choice
  // to libcurl, which takes it from the environment as EnvironmentProxy tells.
  std::string proxy;
  // Set only for plain clients that are not direct, the case where libcurl itself picks the proxy.
  bool proxy_from_environment = false;
  bool proxy_refused = false;  // the proxy answered 407 instead of passing the request on

  // Reads what libcurl knows once the headers are in; libcurl reports -1 as the length when none
  // was declared.
  void FillHead() {
    long code = 0;
    Curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = int(code);
    curl_off_t len = -1;
    Curl().easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    response.content_length = len;
    char* url = nullptr;
    Curl().easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    if (url != nullptr) response.url = url;
  }
  // A redirect that a guarded client will follow in Stream; its body is neither wanted nor an
  // error.
  bool Held() const {
    return hold_redirects && IsRedirect(response.status) && !response.Header("Location").empty();
  }
  // The proxy a request for `url` went through, as configured; "" = none.
  std::string ProxyUsed(const std::string& url) const {
    return proxy_from_environment ? internal::EnvironmentProxy(url) : proxy;
  }
  // Announces the head once; false when the body is not wanted. A 407 through a proxy is
  // the proxy's refusal, never the site's answer: it ends the exchange as a failure.
  bool SendHead() {
    // Idempotent: later calls repeat the first decision, so OnBody may call it for every chunk.
    if (head_sent) return !stop_body;
    head_sent = true;
    FillHead();
    // A 407 without a proxy is the site's own answer and is passed to the sink like any status.
    if (response.status == 407 && !ProxyUsed(response.url).empty()) {
      proxy_refused = true;
      stop_body = true;
      return false;
    }
    if (Held()) {
      stop_body = true;
      return false;
    }
    // on_head is optional; without it every body is read.
    if (sink->on_head && !sink->on_head(response)) stop_body = true;
    return !stop_body;
  }
};

// libcurl calls this once per header line, status lines of interim and redirected responses
// included; returning the full length tells it the line was consumed.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    x->response.headers.clear();  // a new response (after 1xx or a followed redirect)
    x->headers_done = false;
  } else if (line.empty()) {
    x->headers_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    x->response.headers.emplace_back(std::string(util::TrimSpace(line.substr(0, colon))),
                                     std::string(util::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

// The first chunk triggers SendHead; the head is therefore announced before any data reaches
// on_data.
size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  const size_t len = size * n;
  x->last_data = Clock::now();
  // A held redirect's bytes are swallowed so the transfer ends normally; any other declined body
  // aborts with a write error, which Perform ignores because stop_body is set.
  if (!x->SendHead()) return x->Held() ? len : CURL_WRITEFUNC_ERROR;
  if (x->sink->on_data) {
    Status st = x->sink->on_data(std::string_view(data, len));
    if (!st) {
      // Kept so the sink's own error, not libcurl's generic write error, becomes the reason.
      x->failure = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

// Every connection's socket, made close-on-exec at once: libcurl's own socket() call does
// not ask for it, and a program started meanwhile would keep the connection open.
curl_socket_t OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(p);
  // Unguarded clients and proxied requests get a plain socket; only direct guarded connections are
  // checked.
  if (x->guard == nullptr)
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  std::string ip;
  int port = 0;
  // Families other than IPv4 and IPv6 leave ip empty and are refused below.
  if (addr->family == AF_INET || addr->family == AF_INET6) {
    std::tie(ip, port) = internal::SockaddrText(&addr->addr);
  }
  Status st = ip.empty() ? Status(Errorf("已拦截地址不明的连接: 地址族 {}", addr->family))
                         : controlPublic(ip, port,
                                         [x](std::string_view a) { return x->guard->IsPublic(a); });
  if (!st) {
    // libcurl goes on with the name's other addresses; the refusal is the reason only
    // when none of them connects.
    if (!x->refusal) x->refusal = st.error();
    // Tells libcurl this address failed, so it may try the next one.
    return CURL_SOCKET_BAD;
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Why the host (or the proxy) could not be reached, in the user's words, before libcurl's
// text `raw`, which loses the user and password of every URL and of the proxy setting.
// The address is the one that failed, after any redirect.
Error NetFailure(const Exchange& x, CURLcode code, const std::string& raw) {
  // Collects curl's code, the OS errno and the proxy's answer so NetFailureError can phrase the
  // cause.
  internal::FailedRequest failed{.curl_code = code};
  Curl().easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &failed.os_errno);
  Curl().easy_getinfo(x.easy, CURLINFO_HTTP_CONNECTCODE, &failed.proxy_status);
  if (code == CURLE_PROXY) Curl().easy_getinfo(x.easy, CURLINFO_PROXY_ERROR, &failed.proxy_error);
  // A plain-HTTP request's 407 arrives as the response status rather than as a CONNECT code, so
  // the flag supplies it.
  if (x.proxy_refused) failed.proxy_status = 407;
  char* effective = nullptr;
  Curl().easy_getinfo(x.easy, CURLINFO_EFFECTIVE_URL, &effective);
  // After libcurl-followed redirects the effective URL names the host that failed; without it the
  // request's own URL is used.
  const std::string at = effective ? std::string(effective) : x.request->url;
  const internal::URLParts parts = internal::SplitURL(at);
  failed.host = parts.host;
  failed.site_https = util::ToLowerASCII(parts.scheme) == "https";
  failed.proxy = x.ProxyUsed(at);
  if (!failed.proxy.empty()) {
    failed.proxy_variable = internal::ProxyVariableHolding(at, failed.proxy);
  }
  // The raw text is masked using the proxy setting too, so its user and password do not leak.
  return internal::NetFailureError(failed, util::HideURLCredentials(raw, failed.proxy));
}

}  // namespace

// Idle multi handles: each keeps the connections its transfers opened, so taking one
// from here reuses them.
struct Client::Pool {
  // Take and Give run on many callers' threads at once.
  std::mutex mu;
  std::vector<CURLM*> idle;
  // Replaced in the constructor by max(max_idle, 1).
  size_t max = 8;

  CURLM* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    CURLM* m = Curl().multi_init();
    // Each multi handle caches one connection, so a pooled handle holds at most one for reuse.
    Curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, 1L);
    return m;
  }
  void Give(CURLM* m) {
    {
      std::lock_guard lock(mu);
      // Beyond the limit the handle is cleaned up, closing its cached connection.
      if (idle.size() < max) {
        idle.push_back(m);
        return;
      }
    }
    Curl().multi_cleanup(m);
  }
  // Every handle here came from Curl(), so libcurl is already loaded.
  ~Pool() {
    for (CURLM* m : idle) Curl().multi_cleanup(m);
  }
};

Client::Client(ClientOptions options) : Client(std::move(options), nullptr) {}

Client::Client(ClientOptions options, std::shared_ptr<const Guard> guard)
    : options_(std::move(options)), guard_(std::move(guard)), pool_(std::make_unique<Pool>()) {
  // At least one handle is kept, even when max_idle is 0.
  pool_->max = std::max<size_t>(options_.max_idle, 1);
}

Client::~Client() = default;

Result<HttpResponse> Client::Do(const HttpRequest& request) {
  std::string body;
  Error too_big = Errorf("响应内容超过 {} 字节上限", request.max_body);
  BodySink sink{
      .on_head =
          [&](const HttpResponse& head) {
            // Rejects a declared oversize body before reading it; an undeclared length (-1) passes
            // and is checked chunk by chunk. Example: max_body 1000, Content-Length 5000: the body
            // is skipped and the call succeeds until the check below.
            return request.max_body <= 0 || head.content_length <= request.max_body;
          },
      .on_data = [&](std::string_view chunk) -> Status {
        // Example: max_body 1000, 900 bytes held, chunk of 200: 1100 > 1000 returns too_big, which
        // OnBody stores as the failure.
        if (request.max_body > 0 && int64_t(body.size() + chunk.size()) > request.max_body) {
          return too_big;
        }
        body.append(chunk);
        return Ok();
      }};
  auto r = Stream(request, sink);
  if (!r) return r.error();
  // Turns a body that on_head skipped for its declared size into the error, wrapped with method
  // and URL.
  if (request.max_body > 0 && r->content_length > request.max_body) {
    return internal::URLError(request.method, r->url, too_big);
  }
  r->body = std::move(body);
  return r;
}

// One deadline covers all hops; requests counts them for guardedRedirect.
Result<HttpResponse> Client::Stream(const HttpRequest& request, const BodySink& sink) {
  const auto start = Clock::now();
  const auto deadline =
      request.timeout.count() > 0 ? start + request.timeout : Clock::time_point::max();
  HttpRequest hop = request;
  for (int requests = 1;; requests++) {
    std::optional<Error> refused;
    std::string proxy;
    // The proxy is chosen per hop, since a redirect may lead to a host with a different proxy.
    if (guard_) {
      proxy = guard_->ProxyFor(hop.url);
      if (!proxy.empty()) {
        // Through a proxy the socket check sees only the proxy, so the target host is checked here
        // first.
        Status st = guard_->CheckProxiedTarget(hop.stop, internal::SplitURL(hop.url).host);
        if (!st) return internal::URLError(hop.method, hop.url, st.error());
      }
    }
    auto r = Perform(hop, sink, deadline, proxy);
    // Plain clients, failures, final answers and redirects without Location end the loop.
    if (!r || !guard_ || !IsRedirect(r->status) || r->Header("Location").empty()) return r;
    auto next = internal::ResolveReference(hop.url, r->Header("Location"));
    if (!next) return internal::URLError(hop.method, hop.url, next.error());
    if (Status st = guardedRedirect(*next, requests); !st) {
      return internal::URLError(hop.method, *next, st.error());
    }
    // 301, 302 and 303 turn other methods into GET and drop the body; 307 and 308 keep both.
    if (r->status == 301 || r->status == 302 || r->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
    }
    hop.url = *next;
  }
}

Result<HttpResponse> Client::Perform(const HttpRequest& request, const BodySink& sink,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::string& proxy) {
  Exchange x;
  x.request = &request;
  x.sink = &sink;
  x.hold_redirects = guard_ != nullptr;
  // The socket check applies only to direct connections; with a proxy the socket goes to the
  // proxy.
  x.guard = guard_ && proxy.empty() ? guard_.get() : nullptr;
  x.proxy = proxy;
  x.proxy_from_environment = !guard_ && !options_.direct;
  x.last_data = Clock::now();
  // Checked before Curl(), which assumes that loading succeeded.
  if (auto loaded = platform::LoadCurl(); !loaded) return loaded.error();
  CURL* easy = Curl().easy_init();
  x.easy = easy;
  // libcurl writes its message here; it must outlive the transfer, which ends before return.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* pins = nullptr;
  bool has_agent = false;
  for (const auto& [k, v] : request.headers) {
    if (util::EqualFoldASCII(k, "User-Agent")) has_agent = true;
    headers = Curl().slist_append(headers, (k + ": " + v).c_str());
  }
  Curl().easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // Only http and https, also for redirects that libcurl follows.
  Curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without it libcurl may use signals for its time-outs, which does not work across threads.
  Curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  Curl().easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  // libcurl copies string options, so the temporary may end after this line.
  if (!has_agent) Curl().easy_setopt(easy, CURLOPT_USERAGENT, std::string(UserAgent()).c_str());
  // Not copied by libcurl; freed only after easy_cleanup below.
  Curl().easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  Curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().easy_setopt(easy, CURLOPT_HEADERDATA, &x);
  Curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().easy_setopt(easy, CURLOPT_WRITEDATA, &x);
  if (!options_.ca_file.empty()) Curl().easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.connect_timeout.count() > 0) {
    Curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connect_timeout.count()));
  }
  // Installed for every client, so every socket gets close-on-exec.
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  Curl().easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &x);
  if (guard_) {
    // Our own proxy choice, so that the target check and the transfer agree.
    Curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    // Empty NOPROXY keeps the environment's no_proxy from overriding the proxy chosen above.
    Curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (x.guard) {
      auto parts = internal::SplitURL(request.url);
      auto pinned = guard_->Pin(request.stop, parts.host);
      // Frees what exists so far; pins is still empty on this path.
      if (!pinned) {
        Curl().slist_free_all(headers);
        Curl().easy_cleanup(easy);
        return internal::URLError(request.method, request.url, pinned.error());
      }
      // An empty list leaves name resolution to libcurl.
      if (!pinned->empty()) {
        std::string entry = parts.host + ":" + std::to_string(parts.port) + ":";
        for (size_t i = 0; i < pinned->size(); i++) {
          const std::string& a = (*pinned)[i];
          entry += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        pins = Curl().slist_append(pins, entry.c_str());
        Curl().easy_setopt(easy, CURLOPT_RESOLVE, pins);
      }
    }
  } else {
    // An empty proxy string makes libcurl ignore the environment's proxy.
    if (options_.direct) Curl().easy_setopt(easy, CURLOPT_PROXY, "");
    // Only plain clients let libcurl follow redirects; guarded ones hand them back to Stream.
    Curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    Curl().easy_setopt(easy, CURLOPT_MAXREDIRS, long(options_.max_redirects));
  }
  // HEAD reads no body; any other method, or GET with a body, sends request.body, which must stay
  // alive until the transfer ends.
  if (request.method == "HEAD") {
    Curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    if (request.method != "POST") {
      Curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    Curl().easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  CURLM* multi = pool_->Take();
  Curl().multi_add_handle(multi, easy);
  const auto start = Clock::now();
  const auto header_deadline = options_.header_timeout.count() > 0 ? start + options_.header_timeout
                                                                   : Clock::time_point::max();
  {
    // Wakes multi_poll when a stop is requested; its scope ends before the handle is removed.
    std::stop_callback wake(request.stop, [multi] { Curl().multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      Curl().multi_perform(multi, &running);
      // running 0 means finished; a failure stored by a callback ends the loop at once.
      if (running == 0 || x.failure) break;
      if (request.stop.stop_requested()) {
        x.failure = ErrCanceled;
        break;
      }
      const auto now = Clock::now();
      // The poll waits until the earliest of the deadlines that still apply.
      auto next = deadline;
      if (now >= deadline) {
        x.failure = Errorf("请求超过 {}仍未完成，已中断", internal::DurationText(request.timeout));
        break;
      }
      // The header limit applies only until the head has arrived.
      if (!x.headers_done && !x.head_sent) {
        if (now >= header_deadline) {
          x.failure =
              Errorf("等待响应超过 {}，已中断", internal::DurationText(options_.header_timeout));
          break;
        }
        next = std::min(next, header_deadline);
      }
      if (request.idle_timeout.count() > 0) {
        auto idle_end = x.last_data + request.idle_timeout;
        if (now >= idle_end) {
          x.failure =
              Errorf("超过 {}没有收到数据，已中断", internal::DurationText(request.idle_timeout));
          break;
        }
        next = std::min(next, idle_end);
      }
      // One extra millisecond keeps the wait from ending just before a deadline; the 1-second cap
      // rechecks the stop token and timeouts regularly. Example: 2.4 ms left gives 2 + 1 = 3 ms.
      auto wait = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
      Curl().multi_poll(multi, nullptr, 0, int(std::clamp<int64_t>(wait, 1, 1000)), nullptr);
    }
  }
  CURLcode code = CURLE_OK;
  int left = 0;
  // Drains all messages; only this easy handle's result counts.
  while (CURLMsg* msg = Curl().multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) code = msg->data.result;
  }
  // Removed before the handle is pooled; the connection stays cached in the multi handle.
  Curl().multi_remove_handle(multi, easy);
  pool_->Give(multi);

  std::optional<Error> fail = x.failure;
  // A write error that our own stop_body caused is a normal end, not a failure.
  if (!fail && code != CURLE_OK && !(code == CURLE_WRITE_ERROR && x.stop_body)) {
    if (code == CURLE_PARTIAL_FILE) {
      fail = internal::ErrBodyCut;
    } else if (x.refusal && code == CURLE_COULDNT_CONNECT) {
      fail = x.refusal;
    } else {
      fail = NetFailure(x, code,
                        errbuf[0] ? std::string(errbuf) : std::string(Curl().easy_strerror(code)));
    }
  }
  // HEAD and empty bodies never call OnBody, so the head is announced here.
  if (!fail && !x.head_sent) x.SendHead();  // an empty body
  // On failure the status and URL are still filled.
  if (!x.head_sent) x.FillHead();
  if (!fail && x.proxy_refused) {
    fail = NetFailure(x, CURLE_OK, "Proxy Authentication Required (HTTP 407)");
  }
  Curl().slist_free_all(headers);
  Curl().slist_free_all(pins);
  Curl().easy_cleanup(easy);
  // Errors carry the method and the hop's starting URL.
  if (fail) return internal::URLError(request.method, request.url, *fail);
  return std::move(x.response);
}

std::shared_ptr<Client> SharedClient() {
  static std::shared_ptr<Client> client = std::make_shared<Client>(ClientOptions{
      .connect_timeout = std::chrono::seconds(45),  // 30 s to connect + 15 s for TLS
  });
  return client;
}

// Example: a URL with user info, host h:8080 and a path gives "h:8080"; whatever stands before the
// last "@" is dropped.
std::string ShortURL(std::string_view url) {
  const std::string shown = util::HideURLCredentials(url);
  auto p = shown.find("://");
  if (p == std::string::npos) return shown;
  std::string host = shown.substr(p + 3);
  host = host.substr(0, host.find('/'));
  // What stood before an "@" is masked already; the short form names the host alone.
  if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  return host;
}

// A linear scan; returns the first of repeated headers.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (util::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

}  // namespace th::dl
