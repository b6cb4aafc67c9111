// Why a host could not be reached, in the user's words: the reason a request failed
// before any answer came, named from libcurl's result and the system's error number.
// Internal to src/dl; pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace th::dl::internal {

// "没联网，或者找不到 <host> 这个网站（域名解析失败）" and the like for a failure of
// name lookup, connection, time or certificate; "" for every other result, whose raw
// text says enough or is the program's own. `os_errno` is libcurl's CURLINFO_OS_ERRNO.
std::string NetReason(int curl_code, long os_errno, std::string_view host);

// The text of a failed request: the reason, then the raw text after it; the raw text
// alone when there is no reason.
std::string NetFailureText(int curl_code, long os_errno, std::string_view host,
                           const std::string& raw);

}  // namespace th::dl::internal
