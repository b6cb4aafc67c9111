#include "dl/net_reason.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>

namespace th::dl::internal {

std::string NetReason(int curl_code, long os_errno, std::string_view host) {
  switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("没联网，或者找不到 {} 这个网站（域名解析失败）", host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("找不到代理服务器 {}（域名解析失败），检查一下代理设置", host);
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) {
        return fmt::format("{} 拒绝了连接：对方没在这个端口提供服务，或者被防火墙挡住了", host);
      }
      if (os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENETDOWN) {
        return fmt::format("没有网络连到 {}：这台电脑可能没联网", host);
      }
      if (os_errno == ETIMEDOUT) return fmt::format("连接 {} 超时：网络不通或太慢", host);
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

std::string NetFailureText(int curl_code, long os_errno, std::string_view host,
                           const std::string& raw) {
  std::string reason = NetReason(curl_code, os_errno, host);
  return reason.empty() ? raw : fmt::format("{}（{}）", reason, raw);
}

}  // namespace th::dl::internal
