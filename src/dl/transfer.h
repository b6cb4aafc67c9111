// Internal helpers of the dl package shared by the client, Fetch and the guard.
// Not for use outside src/dl.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "util/result.h"

namespace th::dl::internal {

// The connection closed before the declared length arrived. Client calls report it
// wrapped in their request error; Fetch turns it into its own length message.
extern const Error ErrBodyCut;

// "1.2.3.4" / "::1" and the port of a sockaddr_in or sockaddr_in6; ("", 0) otherwise.
std::pair<std::string, int> SockaddrText(const void* sockaddr);

// "90 秒", "0.2 秒".
std::string DurationText(std::chrono::milliseconds d);

// The error of a request: `Get "<url>": <cause>` (the URL without user or password),
// wrapping `cause`; for a cause with a reason of net_reason.h, that reason first:
// `<reason>（Get "<url>": <libcurl's text>）`.
Error URLError(const std::string& method, const std::string& url, const Error& cause);
// Whether `e` was made by URLError.
bool IsURLError(const Error& e);

// `ref` (absolute or relative) resolved against `base`.
Result<std::string> ResolveReference(const std::string& base, const std::string& ref);

struct URLParts {
  std::string scheme;
  std::string host;  // without brackets or port
  int port = 0;      // the scheme's default when the URL names none
};
URLParts SplitURL(const std::string& url);

}  // namespace th::dl::internal
