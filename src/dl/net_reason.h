// Why a host could not be reached, in the user's words: the reason a request failed
// before any answer came, named from libcurl's result and the system's error number.
// When the failure is the proxy's, the reason names the proxy, not the site. Errors that
// carry a reason keep it first in their text, libcurl's own words (and the request's
// method and address) after it in brackets. Internal to src/dl; pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace th::dl::internal {

// What is known of a request that failed.
struct FailedRequest {
  int curl_code = 0;
  long os_errno = 0;           // CURLINFO_OS_ERRNO
  std::string host;            // the site's host
  std::string proxy;           // the proxy the request went through, as configured; "" = none
  long proxy_status = 0;       // the proxy's answer to CONNECT (CURLINFO_HTTP_CONNECTCODE), or
                               // its 407 to a request sent through it
  std::string proxy_variable;  // the environment variable that holds the proxy; "" = none
  long proxy_error = 0;     // CURLINFO_PROXY_ERROR (CURLPX_*) when libcurl ended with CURLE_PROXY
  bool site_https = false;  // the site's scheme is https: through an http(s) proxy, a tunnel
};

// "没联网，或者找不到 <host> 这个网站（域名解析失败）" and the like for a failure of
// name lookup, connection, time or certificate; "读不懂代理设置…" for a proxy setting
// libcurl cannot use; the proxy's refusal of the user name or password for its 407; ""
// for every other result, whose raw text says enough or is the program's own. No reason
// holds the proxy's user name or password.
std::string NetReason(const FailedRequest& f);

// The error of a failed request: "<reason>（<raw>）" when there is a reason, else the raw
// text alone.
Error NetFailureError(const FailedRequest& f, const std::string& raw);

// `cause` under a technical prefix (`Get "<url>": `, or a source's "host: "): for an
// error with a reason "<reason>（<prefix><the technical text>）", so that the user's
// words stay first; for any other error "<prefix><its text>".
Error WrapReasonFirst(const std::string& prefix, const Error& cause);

// The technical part of an error made by the two above (what stands in the brackets);
// the whole text of any other error.
std::string TechnicalText(const Error& e);

}  // namespace th::dl::internal
