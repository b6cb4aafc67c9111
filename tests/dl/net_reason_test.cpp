#include "dl/net_reason.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>

#include "dl/fetch.h"
#include "support/held_socket.h"

namespace th::dl::internal {
namespace {

// Each way a host or its proxy cannot be reached says so in Chinese, naming the one that
// failed, and keeps libcurl's text after it.
TEST(NetReasonTest, SaysWhyTheHostOrItsProxyCouldNotBeReached) {
  struct Case {
    int code;
    long os_errno;
    std::string proxy;
    long proxy_status;
    std::string want;  // the reason's beginning; "" = no reason of ours
  };
  const std::string proxy = "http://user:secret@proxy.example:8080";
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, "", 0, "没联网，或者找不到 a.example 这个网站"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, proxy, 0, "找不到代理服务器 proxy.example（"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "", 0, "找不到代理服务器（"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, "", 0, "a.example 拒绝了连接"},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, proxy, 0, "代理服务器 proxy.example:8080 拒绝了连接"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, "", 0, "没有网络连到 a.example"},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, proxy, 0, "没有网络连到代理服务器 proxy.example:8080"},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, "", 0, "没有网络连到 a.example"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, "", 0, "连接 a.example 超时"},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, proxy, 0, "连接代理服务器 proxy.example:8080 超时"},
      {CURLE_COULDNT_CONNECT, 0, "", 0, "连不上 a.example"},
      {CURLE_COULDNT_CONNECT, 0, proxy, 0, "连不上代理服务器 proxy.example:8080"},
      {CURLE_RECV_ERROR, 0, proxy, 502,
       "代理服务器 proxy.example:8080 没能连上 a.example（代理回答 HTTP 502）"},
      {CURLE_OPERATION_TIMEDOUT, 0, "", 0, "连接 a.example 超时"},
      {CURLE_PEER_FAILED_VERIFICATION, 0, "", 0, "a.example 的证书验证不通过"},
      {CURLE_SSL_CONNECT_ERROR, 0, "", 0, "和 a.example 建立加密连接失败"},
      {CURLE_RECV_ERROR, 0, "", 0, "和 a.example 的连接中途断了"},
      {CURLE_RECV_ERROR, 0, proxy, 0, "和 a.example 的连接中途断了"},
      {CURLE_WRITE_ERROR, 0, "", 0, ""},
      {CURLE_TOO_MANY_REDIRECTS, 0, proxy, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.proxy);
    const FailedRequest f{c.code, c.os_errno, "a.example", c.proxy, c.proxy_status};
    const Error e = NetFailureError(f, "raw text");
    if (c.want.empty()) {
      EXPECT_EQ(NetReason(f), "");
      EXPECT_EQ(e.message(), "raw text");
    } else {
      EXPECT_TRUE(e.message().starts_with(c.want)) << e.message();
      EXPECT_TRUE(e.message().ends_with("（raw text）")) << e.message();
      EXPECT_EQ(e.message().find("secret"), std::string::npos) << e.message();
    }
    // Under the request's own words the reason stays first.
    const Error wrapped = WrapReasonFirst("a.example: Get \"https://a.example/\": ", e);
    if (!c.want.empty()) {
      EXPECT_EQ(wrapped.message(),
                NetReason(f) + "（a.example: Get \"https://a.example/\": raw text）");
      EXPECT_EQ(TechnicalText(wrapped), "a.example: Get \"https://a.example/\": raw text");
    } else {
      EXPECT_EQ(wrapped.message(), "a.example: Get \"https://a.example/\": raw text");
    }
  }
}

// Sets environment variables for the life of the object, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      old_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      Set(name, value);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) Set(name, value);
  }

 private:
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> old_;
};

// A proxy on 127.0.0.1 that answers every CONNECT with 502.
class RefusingProxy {
 public:
  RefusingProxy() {
    thread_ = std::thread([this] {
      while (!done_) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(listener_.fd(), nullptr, nullptr);
        if (c < 0) continue;
        char buf[4096];
        (void)::recv(c, buf, sizeof(buf), 0);
        const std::string_view reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~RefusingProxy() {
    done_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  testsupport::HeldSocket listener_{false};
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

// A version list read through a proxy that fails: the reason names the proxy, comes
// first, and libcurl's text with the source and address comes last.
TEST(NetReasonTest, AFailingProxyIsNamedFirst) {
  testsupport::HeldSocket refusing(false, /*port=*/0, /*listening=*/false);
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  RefusingProxy answers_502;
  const std::string refuses_tunnel = "127.0.0.1:" + std::to_string(answers_502.port());

  struct Case {
    std::string proxy;
    std::string want;  // the message's beginning
    std::string raw;   // libcurl's text at its end
  } cases[] = {
      {"http://" + refused, "代理服务器 " + refused + " 拒绝了连接：",
       "Couldn't connect to server）"},
      {"http://proxy.nohost.invalid:8080", "找不到代理服务器 proxy.nohost.invalid（域名解析失败）",
       "Could not resolve proxy: proxy.nohost.invalid）"},
      {"http://" + refuses_tunnel,
       "代理服务器 " + refuses_tunnel + " 没能连上 versions.example（代理回答 HTTP 502）",
       "CONNECT tunnel failed, response 502）"},
  };
  const std::string url = "https://versions.example/v2/projects";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    ScopedEnv env({{"https_proxy", c.proxy},
                   {"HTTPS_PROXY", std::nullopt},
                   {"all_proxy", std::nullopt},
                   {"ALL_PROXY", std::nullopt},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});
    auto r = FetchBytes(std::stop_token(), {url});
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with(c.want)) << m;
    EXPECT_NE(m.find("（versions.example: Get \"" + url + "\": "), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with(c.raw)) << m;
  }
}

}  // namespace
}  // namespace th::dl::internal
