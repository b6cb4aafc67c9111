#include "dl/net_reason.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>

#include "dl/proxy_env.h"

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

// A setting libcurl could not use, told without the setting itself (which may hold a
// password); libcurl's text in the brackets quotes it masked.
std::string SettingReason(const FailedRequest& f) {
  if (f.curl_code != CURLE_COULDNT_CONNECT && f.curl_code != CURLE_COULDNT_RESOLVE_PROXY) return "";
  const ProxySettingFault fault = ProxySettingFaultOf(f.proxy);
  if (fault == ProxySettingFault::kScheme && f.curl_code == CURLE_COULDNT_CONNECT) {
    return fmt::format("读不懂{}：代理地址只能以 http://、https://、socks4:// 或 socks5:// 开头",
                       SettingName(f));
  }
  if (fault == ProxySettingFault::kSyntax && f.curl_code == CURLE_COULDNT_RESOLVE_PROXY) {
    return fmt::format(
        "读不懂{}：代理地址的写法不对，应该像 http://127.0.0.1:7890 这样；"
        "用户名和密码里的 @ : / 和空格要写成 %40 这样的编码",
        SettingName(f));
  }
  return "";
}

// The failure of the proxy itself: its setting cannot be used, its name could not be
// looked up, it could not be reached, it refused the user name or password, or it would
// not open the way to the site.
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
