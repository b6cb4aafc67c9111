// How a proxy from the environment is named to the user, and the NO_PROXY list.
//
// Invariants: a proxy's address keeps no scheme, password or path (no "://", "@", "/");
// its host is part of its address and has no port; "*" in a list covers every host, and
// a host named on its own in a list is covered.
#include "dl/proxy_env.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th::dl::internal;
  FuzzedDataProvider in(data, size);
  const std::string host = in.ConsumeRandomLengthString(64);
  const std::string list = in.ConsumeRandomLengthString(256);
  const std::string proxy = in.ConsumeRemainingBytesAsString();

  const std::string address = ProxyAddress(proxy);
  FUZZ_CHECK(address.find('@') == std::string::npos, "no password in the address");
  FUZZ_CHECK(address.find('/') == std::string::npos, "no scheme or path in the address");
  FUZZ_CHECK(address.find_first_of("?#") == std::string::npos, "no query in the address");
  const std::string proxy_host = ProxyHost(proxy);
  FUZZ_CHECK(address.find(proxy_host) != std::string::npos, "the host is part of the address");
  FUZZ_CHECK(address.starts_with('[') || proxy_host.find(':') == std::string::npos,
             "no port on the host");

  // libcurl's own reading of the setting decides; any text is read without harm.
  (void)ProxySettingFaultOf(proxy);

  (void)NoProxyCovers(list, host);
  FUZZ_CHECK(NoProxyCovers(list + ",*", host), "a star covers every host");
  // A host name as it comes in a URL: letters, digits, dots and dashes.
  const bool plain = !host.empty() && host.front() != '.' &&
                     host.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                         "0123456789.-") == std::string::npos;
  if (plain) FUZZ_CHECK(NoProxyCovers(list + "," + host, host), "a named host is covered");
  return 0;
}
