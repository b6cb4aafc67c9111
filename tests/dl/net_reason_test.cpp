#include "dl/net_reason.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "dl/fetch.h"
#include "dl/guarded.h"
#include "dl/proxy_env.h"
#include "proxy_fakes.h"
#include "support/held_socket.h"
#include "support/scoped_temp_dir.h"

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
    bool site_https = false;
    long proxy_error = 0;
  };
  const std::string by_proxy = "代理设置里的代理服务器 proxy.example:8080 ";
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
      // Before the site's answer passed the proxy (no tunnel yet, or a plain http
      // request), a broken, silent or unencrypted connection is the proxy's.
      {CURLE_RECV_ERROR, 0, proxy, 0, by_proxy + "中途断开了连接，没有连上 a.example"},
      {CURLE_GOT_NOTHING, 0, proxy, 0, by_proxy + "中途断开了连接", true},
      {CURLE_OPERATION_TIMEDOUT, 0, proxy, 0, by_proxy + "一直没有回应（超时）", true},
      {CURLE_SSL_CONNECT_ERROR, 0, "https://proxy.example:8080", 0,
       "和代理设置里的代理服务器 proxy.example:8080 建立加密连接失败：设置里写的是 https://", true},
      // Through a tunnel the proxy opened, the failure is the site's.
      {CURLE_RECV_ERROR, 0, proxy, 200, "和 a.example 的连接中途断了", true},
      {CURLE_OPERATION_TIMEDOUT, 0, proxy, 200, "连接 a.example 超时", true},
      {CURLE_SSL_CONNECT_ERROR, 0, "https://proxy.example:8080", 200,
       "和 a.example 建立加密连接失败", true},
      {CURLE_SSL_CONNECT_ERROR, 0, proxy, 0, "和 a.example 建立加密连接失败", true},
      // A SOCKS proxy's own failures, by what it said.
      {CURLE_PROXY, 0, "socks5://proxy.example:1080", 0,
       "代理设置里的代理服务器 proxy.example:1080 中途断开了连接：代理软件可能出了问题，或者它不是 "
       "socks5 代理",
       true, CURLPX_RECV_CONNECT},
      {CURLE_PROXY, 0, "socks5h://u:secret@proxy.example:1080", 0,
       "代理设置里的代理服务器 proxy.example:1080 不接受代理设置里的用户名或密码", true,
       CURLPX_USER_REJECTED},
      {CURLE_PROXY, 0, "socks4://proxy.example:1080", 0,
       "代理设置里的代理服务器 proxy.example:1080 没能连上 a.example", true, CURLPX_REQUEST_FAILED},
      {CURLE_PROXY, 0, "socks5://proxy.example:1080", 0,
       "代理设置里的代理服务器 proxy.example:1080 的回答不是 socks5 代理的回答", true,
       CURLPX_BAD_VERSION},
      {CURLE_RECV_ERROR, 0, "socks5://proxy.example:1080", 0, "和 a.example 的连接中途断了", true},
      {CURLE_WRITE_ERROR, 0, "", 0, ""},
      {CURLE_TOO_MANY_REDIRECTS, 0, proxy, 0, ""},
      // A setting libcurl cannot use is named as the setting, never by its address.
      {CURLE_COULDNT_CONNECT, 0, "xyz://user:secret@proxy.example:8080", 0,
       "读不懂代理设置：代理地址只能以 http://、https://、socks4:// 或 socks5:// 开头"},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, "http://user:secret@proxy.example:99999", 0,
       "读不懂代理设置：代理地址的写法不对"},
      {CURLE_COULDNT_CONNECT, 0, "socks5h://proxy.example:1080", 0, "连不上代理服务器"},
      {CURLE_RECV_ERROR, 0, proxy, 407,
       "代理服务器 proxy.example:8080 拒绝了代理设置里的用户名或密码（代理回答 HTTP 407）"},
      {CURLE_OK, 0, "http://proxy.example:8080", 407,
       "代理服务器 proxy.example:8080 要求用户名和密码（代理回答 HTTP 407）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.proxy);
    const FailedRequest f{.curl_code = c.code,
                          .os_errno = c.os_errno,
                          .host = "a.example",
                          .proxy = c.proxy,
                          .proxy_status = c.proxy_status,
                          .proxy_error = c.proxy_error,
                          .site_https = c.site_https};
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

// A version list read through a proxy that fails: the reason names the proxy, comes
// first, and libcurl's text with the source and address comes last.
TEST(NetReasonTest, AFailingProxyIsNamedFirst) {
  testsupport::HeldSocket refusing(false, /*port=*/0, /*listening=*/false);
  const std::string refused = "127.0.0.1:" + std::to_string(refusing.port());
  fakes::AnsweringProxy answers_502("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  const std::string refuses_tunnel = "127.0.0.1:" + std::to_string(answers_502.port());
  // Reads what it is sent and closes without a word: for a SOCKS client too.
  fakes::AnsweringProxy closes("");
  const std::string closing = "127.0.0.1:" + std::to_string(closes.port());
  const std::string by = "代理设置（环境变量 https_proxy）里的代理服务器 ";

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
      {"http://" + closing, by + closing + " 中途断开了连接，没有连上 versions.example：", "）"},
      // A proxy that speaks plain HTTP named with https://.
      {"https://" + refuses_tunnel,
       "和" + by + refuses_tunnel + " 建立加密连接失败：设置里写的是 https://", "）"},
      {"socks5h://" + closing,
       by + closing + " 中途断开了连接：代理软件可能出了问题，或者它不是 socks5h 代理", "）"},
      {"socks4a://" + closing,
       by + closing + " 中途断开了连接：代理软件可能出了问题，或者它不是 socks4a 代理", "）"},
      // socks4 looks the site's name up on this computer.
      {"socks4://" + closing, "没联网，或者找不到 versions.example 这个网站（域名解析失败）",
       "Could not resolve host: versions.example）"},
  };
  const std::string url = "https://versions.example/v2/projects";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    fakes::ScopedEnv env = fakes::OnlyProxy("https_proxy", c.proxy);
    auto r = FetchBytes(std::stop_token(), {url});
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with(c.want)) << m;
    EXPECT_NE(m.find("（versions.example: Get \"" + url + "\": "), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with(c.raw)) << m;
  }
}

// The variable named for a proxy is the one a request of that scheme reads it from.
TEST(NetReasonTest, TheProxyIsNamedByTheVariableThatHoldsItForTheScheme) {
  fakes::ScopedEnv env({{"https_proxy", "http://same:1"},
                        {"HTTPS_PROXY", std::nullopt},
                        {"http_proxy", "http://same:1"},
                        {"HTTP_PROXY", "upper:2"},
                        {"all_proxy", std::nullopt},
                        {"ALL_PROXY", "http://all:3"}});
  struct Case {
    std::string url, proxy, want;
  } cases[] = {
      {"https://a.example/", "http://same:1", "https_proxy"},
      {"http://a.example/", "http://same:1", "http_proxy"},
      {"http://a.example/", "http://upper:2", "HTTP_PROXY"},
      {"https://a.example/", "http://all:3", "ALL_PROXY"},
      {"https://a.example/", "http://other:4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + c.proxy);
    EXPECT_EQ(ProxyVariableHolding(c.url, c.proxy), c.want);
  }
}

// Every error of a download and every error it wraps, the attempts of a collected failure
// too, checked for the proxy's user and password.
void ExpectNoCredentials(const Error& err) {
  std::vector<Error> all = FetchAttempts(err);
  all.push_back(err);
  for (const Error& e : all) {
    for (const Error* c = &e; c != nullptr; c = c->cause()) {
      EXPECT_EQ(c->message().find("S3cret"), std::string::npos) << c->message();
      EXPECT_EQ(c->message().find("alice"), std::string::npos) << c->message();
    }
  }
}

// A proxy setting libcurl cannot use, whatever the client and the kind of download: the
// user is told which setting cannot be read, and no text keeps its user or password.
TEST(NetReasonTest, AnUnreadableProxySettingIsNamedWithoutItsPassword) {
  const std::string scheme = "读不懂代理设置（环境变量 https_proxy）：代理地址只能以 http://";
  const std::string syntax = "读不懂代理设置（环境变量 https_proxy）：代理地址的写法不对";
  const struct Case {
    std::string proxy;
    std::string want;
  } cases[] = {
      {"xyz://alice:S3cretPw@127.0.0.1:9", scheme},
      {"http://alice:S3cretPw@127.0.0.1:99999", syntax},
      {"http://alice:S3cret Pw@127.0.0.1:9", syntax},
      {"alice:S3cretPw@127.0.0.1:9x", syntax},
      {"http://alice:S3cret/Pw@127.0.0.1:9", syntax},
      {"http://alice:S3cretPw@@127.0.0.1:9", syntax},
      {"http//alice:S3cretPw@127.0.0.1:9", syntax},
  };
  testsupport::ScopedTempDir dir;
  const std::string url = "https://versions.example/v2/projects";
  for (const Case& c : cases) {
    fakes::ScopedEnv env = fakes::OnlyProxy("https_proxy", c.proxy);
    for (bool guarded : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.proxy << (guarded ? " guarded" : " plain"));
      std::shared_ptr<Client> client;
      if (guarded) client = GuardedClient([](std::string_view) { return true; });
      auto bytes = FetchBytes(std::stop_token(), {url}, BytesOptions{.client = client});
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(bytes.error().message().starts_with(c.want)) << bytes.error().message();
      ExpectNoCredentials(bytes.error());

      Status file = Fetch(std::stop_token(), nullptr,
                          Request{.URLs = {url, "https://mirror.example/f"},
                                  .Dest = (dir.path() / "f").string(),
                                  .Client = client,
                                  .PauseUnit = std::chrono::milliseconds(1)});
      ASSERT_FALSE(file);
      EXPECT_NE(file.error().message().find(c.want), std::string::npos) << file.error().message();
      ExpectNoCredentials(file.error());
    }
  }
}

// A proxy that answers 407, to a tunnel (https) or to a request for a whole URL (http):
// the user is told that the proxy refused the user name or password, or that it wants
// them when the setting has none.
TEST(NetReasonTest, AProxyAnswering407RefusedTheUserNameOrPassword) {
  fakes::AnsweringProxy answers_407(
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n");
  const std::string address = "127.0.0.1:" + std::to_string(answers_407.port());
  const struct Case {
    std::string variable;
    std::string proxy;
    std::string url;
    std::string want;
  } cases[] = {
      {"https_proxy", "http://alice:S3cretPw@" + address, "https://versions.example/v2",
       "代理服务器 " + address +
           " 拒绝了代理设置（环境变量 https_proxy）里的用户名或密码（代理回答 HTTP 407）"},
      {"http_proxy", "http://alice:S3cretPw@" + address, "http://versions.example/v2",
       "代理服务器 " + address +
           " 拒绝了代理设置（环境变量 http_proxy）里的用户名或密码（代理回答 HTTP 407）"},
      {"http_proxy", "http://" + address, "http://versions.example/v2",
       "代理服务器 " + address + " 要求用户名和密码（代理回答 HTTP 407）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + " " + c.url);
    fakes::ScopedEnv env = fakes::OnlyProxy(c.variable, c.proxy);
    auto r = FetchBytes(std::stop_token(), {c.url});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    ExpectNoCredentials(r.error());
  }
}

}  // namespace
}  // namespace th::dl::internal
