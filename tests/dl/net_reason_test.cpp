#include "dl/net_reason.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace th::dl::internal {
namespace {

// Each way a host cannot be reached says so in Chinese and keeps libcurl's text after it.
TEST(NetReasonTest, SaysWhyTheHostCouldNotBeReached) {
  struct Case {
    int code;
    long os_errno;
    std::string want;  // the reason's beginning; "" = no reason of ours
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "没联网，或者找不到 a.example 这个网站"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "找不到代理服务器 a.example"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "a.example 拒绝了连接"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "没有网络连到 a.example"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "没有网络连到 a.example"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, "连接 a.example 超时"},
      {CURLE_COULDNT_CONNECT, 0, "连不上 a.example"},
      {CURLE_OPERATION_TIMEDOUT, 0, "连接 a.example 超时"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "a.example 的证书验证不通过"},
      {CURLE_SSL_CONNECT_ERROR, 0, "和 a.example 建立加密连接失败"},
      {CURLE_RECV_ERROR, 0, "和 a.example 的连接中途断了"},
      {CURLE_WRITE_ERROR, 0, ""},
      {CURLE_TOO_MANY_REDIRECTS, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string text = NetFailureText(c.code, c.os_errno, "a.example", "raw text");
    if (c.want.empty()) {
      EXPECT_EQ(NetReason(c.code, c.os_errno, "a.example"), "");
      EXPECT_EQ(text, "raw text");
    } else {
      EXPECT_TRUE(text.starts_with(c.want)) << text;
      EXPECT_TRUE(text.ends_with("（raw text）")) << text;
    }
  }
}

}  // namespace
}  // namespace th::dl::internal
