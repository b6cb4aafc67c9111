#include "dl/net_reason.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>

#include "dl/proxy_env.h"
#include "util/text.h"

namespace th::dl::internal {

namespace {

constexpr std::string_view kOpen = "（";
constexpr std::string_view kClose = "）";

// The reason an error carries, for the texts that keep it first.
struct NetFailure : ErrorDetail {
  explicit NetFailure(std::string r) : reason(std::move(r)) {}
  std::string reason;
};

// The proxy setting as the user knows it: "代理设置（环境变量 https_proxy）".
std::string SettingName(const FailedRequest& f) {
  if (f.proxy_variable.empty()) return "代理设置";
  return fmt::format("代理设置（环境变量 {}）", f.proxy_variable);
}

// A setting whose "://" was mistyped ("http//user:pw@host:8080"): libcurl puts "http://"
// before it and looks up a proxy named "http", the rest taken for a path. The guarded
// client hands the setting on with "http://" put before it.
bool SchemeMistyped(std::string_view proxy) {
  if (const size_t scheme = proxy.find("://"); scheme != std::string_view::npos) {
    proxy.remove_prefix(scheme + 3);
  }
  const size_t slash = proxy.find('/');
  const size_t at = proxy.rfind('@');
  return slash != std::string_view::npos && (proxy.find("//") != std::string_view::npos ||
                                             (at != std::string_view::npos && at > slash));
}

// A setting libcurl could not use, told without the setting itself (which may hold a
// password); libcurl's text in the brackets quotes it masked.
std::string SettingReason(const FailedRequest& f) {
  if (f.curl_code != CURLE_COULDNT_CONNECT && f.curl_code != CURLE_COULDNT_RESOLVE_PROXY) return "";
  const ProxySettingFault fault = ProxySettingFaultOf(f.proxy);
  if (fault == ProxySettingFault::kScheme && f.curl_code == CURLE_COULDNT_CONNECT) {
    return fmt::format("读不懂{}：代理地址只能以 http://、https://、socks4:// 或 socks5:// 开头",
                       SettingName(f));
  }
  if ((fault == ProxySettingFault::kSyntax || SchemeMistyped(f.proxy)) &&
      f.curl_code == CURLE_COULDNT_RESOLVE_PROXY) {
    return fmt::format(
        "读不懂{}：代理地址的写法不对，应该像 http://127.0.0.1:7890 这样；"
        "用户名和密码里的 @ : / 和空格要写成 %40 这样的编码",
        SettingName(f));
  }
  return "";
}

// The proxy's scheme as libcurl takes it: "http" when none is written.
std::string ProxyScheme(std::string_view proxy) {
  const size_t end = proxy.find("://");
  if (end == std::string_view::npos) return "http";
  return util::ToLowerASCII(proxy.substr(0, end));
}

// A SOCKS proxy's failure during its handshake (libcurl's CURLE_PROXY).
std::string SocksReason(const FailedRequest& f, const std::string& where) {
  switch (f.proxy_error) {
    case CURLPX_NO_AUTH:
    case CURLPX_USER_REJECTED:
    case CURLPX_SEND_AUTH:
    case CURLPX_RECV_AUTH:
    case CURLPX_LONG_USER:
    case CURLPX_LONG_PASSWD:
      return fmt::format("{}不接受代理设置里的用户名或密码：检查一下用户名和密码", where);
    case CURLPX_REPLY_CONNECTION_REFUSED:
    case CURLPX_REPLY_HOST_UNREACHABLE:
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
    case CURLPX_REPLY_TTL_EXPIRED:
    case CURLPX_REQUEST_FAILED:
      return fmt::format("{}没能连上 {}：代理那边的网络不通，或者这个网站上不去", where, f.host);
    case CURLPX_RESOLVE_HOST:  // socks4 and socks5 look the site's name up here
      return fmt::format("没联网，或者找不到 {} 这个网站（域名解析失败）", f.host);
    case CURLPX_REPLY_NOT_ALLOWED:
      return fmt::format("{}不允许连到 {}：检查一下代理软件的规则", where, f.host);
    case CURLPX_CLOSED:
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_REQACK:
    case CURLPX_RECV_ADDRESS:
    case CURLPX_SEND_CONNECT:
    case CURLPX_SEND_REQUEST:
      return fmt::format("{}中途断开了连接：代理软件可能出了问题，或者它不是 {} 代理", where,
                         ProxyScheme(f.proxy));
    case CURLPX_BAD_VERSION:
    case CURLPX_BAD_ADDRESS_TYPE:
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
    case CURLPX_UNKNOWN_MODE:
      return fmt::format("{}的回答不是 {} 代理的回答：检查一下代理类型和端口", where,
                         ProxyScheme(f.proxy));
    default:
      return fmt::format("{}出错了，没能连上 {}：检查一下代理设置", where, f.host);
  }
}

// A failure that came while no answer of the site had passed the proxy: the connection
// to the proxy broke, timed out or could not be encrypted before the proxy opened the way
// (an https site through an http(s) proxy answers its CONNECT first; a plain http site's
// request goes to the proxy alone). A SOCKS proxy's own failures are CURLE_PROXY.
std::string ProxyConnectionReason(const FailedRequest& f, const std::string& where) {
  if (f.curl_code == CURLE_PROXY) return SocksReason(f, where);
  const std::string scheme = ProxyScheme(f.proxy);
  if (scheme != "http" && scheme != "https") return "";
  if (f.site_https && f.proxy_status >= 200 && f.proxy_status < 300) return "";  // tunnel made
  switch (f.curl_code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return fmt::format("{}中途断开了连接，没有连上 {}：检查一下代理软件是否正常", where, f.host);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("{}一直没有回应（超时），没有连上 {}：检查一下代理软件是否正常", where,
                         f.host);
    case CURLE_SSL_CONNECT_ERROR:
      if (scheme != "https") return "";
      return fmt::format(
          "和{}建立加密连接失败：设置里写的是 https://，这个代理可能只认 http://，试试改成 http://",
          where);
    default:
      return "";
  }
}

// The failure of the proxy itself: its setting cannot be used, its name could not be
// looked up, it could not be reached, it refused the user name or password, it would
// not open the way to the site, or its connection broke or timed out first.
std::string ProxyReason(const FailedRequest& f) {
  if (std::string reason = SettingReason(f); !reason.empty()) return reason;
  const std::string proxy = ProxyAddress(f.proxy);

  if (f.proxy_status == 407) {
    if (f.proxy.find('@') == std::string::npos) {
      return fmt::format(
          "代理服务器 {} 要求用户名和密码（代理回答 HTTP 407）：在{}里写上，形如 "
          "http://用户名:密码@{}",
          proxy, SettingName(f), proxy);
    }
    return fmt::format(
        "代理服务器 {} 拒绝了{}里的用户名或密码（代理回答 HTTP 407）：检查一下用户名和密码", proxy,
        SettingName(f));
  }
  if (f.proxy_status >= 300) {
    return fmt::format("代理服务器 {} 没能连上 {}（代理回答 HTTP {}），检查一下代理设置", proxy,
                       f.host, f.proxy_status);
  }
  const std::string where = fmt::format("{}里的代理服务器 {} ", SettingName(f), proxy);
  if (std::string reason = ProxyConnectionReason(f, where); !reason.empty()) return reason;
  if (f.curl_code == CURLE_COULDNT_RESOLVE_PROXY) {
    return fmt::format("找不到代理服务器 {}（域名解析失败），检查一下代理设置", ProxyHost(f.proxy));
  }
  if (f.curl_code != CURLE_COULDNT_CONNECT) return "";
  // Through a proxy the only connection made is the one to the proxy.
  if (f.os_errno == ECONNREFUSED) {
    return fmt::format(
        "代理服务器 {} 拒绝了连接：代理软件没开，或者地址、端口填错了，检查一下代理设置", proxy);
  }
  if (f.os_errno == ENETUNREACH || f.os_errno == EHOSTUNREACH || f.os_errno == ENETDOWN) {
    return fmt::format("没有网络连到代理服务器 {}：这台电脑可能没联网，或者代理地址填错了", proxy);
  }
  if (f.os_errno == ETIMEDOUT)
    return fmt::format("连接代理服务器 {} 超时：检查一下代理设置", proxy);
  return fmt::format("连不上代理服务器 {}：检查一下代理设置", proxy);
}

// The reason-first text of an error with a reason: what stands in its brackets.
std::optional<std::string_view> Bracketed(const Error& e) {
  const NetFailure* net = e.DetailOf<NetFailure>();
  if (net == nullptr) return std::nullopt;
  std::string_view m = e.message();
  const size_t open = net->reason.size() + kOpen.size();
  if (m.size() < open + kClose.size() || !m.starts_with(net->reason) ||
      m.substr(net->reason.size(), kOpen.size()) != kOpen || !m.ends_with(kClose)) {
    return std::nullopt;
  }
  return m.substr(open, m.size() - open - kClose.size());
}

}  // namespace

std::string NetReason(const FailedRequest& f) {
  if (!f.proxy.empty()) {
    if (std::string reason = ProxyReason(f); !reason.empty()) return reason;
  }
  const std::string& host = f.host;
  switch (f.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("没联网，或者找不到 {} 这个网站（域名解析失败）", host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到代理服务器（域名解析失败），检查一下代理设置";
    case CURLE_COULDNT_CONNECT:
      if (f.os_errno == ECONNREFUSED) {
        return fmt::format("{} 拒绝了连接：对方没在这个端口提供服务，或者被防火墙挡住了", host);
      }
      if (f.os_errno == ENETUNREACH || f.os_errno == EHOSTUNREACH || f.os_errno == ENETDOWN) {
        return fmt::format("没有网络连到 {}：这台电脑可能没联网", host);
      }
      if (f.os_errno == ETIMEDOUT) return fmt::format("连接 {} 超时：网络不通或太慢", host);
      return fmt::format("连不上 {}：可能没联网，或者对方的网站出了问题", host);
    case CURLE_OPERATION_TIMEDOUT:
      return fmt::format("连接 {} 超时：网络不通或太慢，稍后再试", host);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return fmt::format(
          "{} 的证书验证不通过：电脑的时间不对，或者网络被代理、拦截了，这样的连接不安全", host);
    case CURLE_SSL_CONNECT_ERROR:
      return fmt::format("和 {} 建立加密连接失败：网络可能被代理或拦截了", host);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return fmt::format("和 {} 的连接中途断了：网络不稳，稍后再试", host);
    default:
      return "";
  }
}

Error NetFailureError(const FailedRequest& f, const std::string& raw) {
  std::string reason = NetReason(f);
  if (reason.empty()) return Error(raw);
  Error e(fmt::format("{}{}{}{}", reason, kOpen, raw, kClose));
  e.WithDetail(std::make_shared<const NetFailure>(std::move(reason)));
  return e;
}

Error WrapReasonFirst(const std::string& prefix, const Error& cause) {
  std::optional<std::string_view> technical = Bracketed(cause);
  if (!technical) return Error::Wrap(prefix + cause.message(), cause);
  const std::string& reason = cause.DetailOf<NetFailure>()->reason;
  return Error::Wrap(fmt::format("{}{}{}{}{}", reason, kOpen, prefix, *technical, kClose), cause);
}

std::string TechnicalText(const Error& e) {
  std::optional<std::string_view> technical = Bracketed(e);
  return std::string(technical ? *technical : std::string_view(e.message()));
}

}  // namespace th::dl::internal
