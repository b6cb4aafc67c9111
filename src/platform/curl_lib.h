// libcurl, loaded on first use with dlopen: only downloads, calls to outside services and
// the parsing of addresses need it, and it brings about thirty libraries of its own (TLS,
// Kerberos, LDAP, SSH, IDN ...) whose loading and relocation were the largest part of
// every start, also of runs that never make a request.
//
// The table holds one pointer per libcurl function the program calls, named as the
// function without its "curl_" prefix (curl.easy_setopt(...)); the declarations come
// from libcurl's own headers. Loading happens once per process, with libcurl's global
// initialisation; later calls return the same table or the same failure. The library
// stays loaded until the process ends.
#pragma once

#include <curl/curl.h>

#include <memory>

#include "util/result.h"

namespace th::platform {

// The libcurl functions the program uses.
// clang-format off
#define TH_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(free) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_strerror) \
  X(easy_escape) \
  X(slist_append) \
  X(slist_free_all) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_setopt) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_poll) \
  X(multi_wakeup) \
  X(multi_info_read) \
  X(url) \
  X(url_cleanup) \
  X(url_set) \
  X(url_get)
// clang-format on

struct CurlLib {
#define TH_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  TH_CURL_FUNCTIONS(TH_CURL_MEMBER)
#undef TH_CURL_MEMBER
};

// The table, loading libcurl.so.4 and initialising it on the first call. Fails when the
// library, one of its functions or its initialisation fails.
Result<const CurlLib*> LoadCurl();

// The table, for code that called LoadCurl() successfully before.
inline const CurlLib& LoadedCurl() { return **LoadCurl(); }

// An address parsed by libcurl, freed by the loaded library.
struct CurlURLFree {
  void operator()(CURLU* u) const { LoadedCurl().url_cleanup(u); }
};
using CurlURL = std::unique_ptr<CURLU, CurlURLFree>;

// The table, or nullptr when libcurl cannot be loaded: for code whose failure value
// already stands for "no answer" (an address that does not parse).
inline const CurlLib* CurlOrNull() {
  auto lib = LoadCurl();
  return lib ? *lib : nullptr;
}

}  // namespace th::platform
