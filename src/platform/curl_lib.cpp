/*
 * Loads libcurl, binds each table entry under its curl_-prefixed name and runs curl's global
 * initialisation, caching the outcome in a static so it happens once per process.
 */
#include "platform/curl_lib.h"

#include <fmt/format.h>

#include "util/library_table.h"

namespace th::platform {

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

util::LoadedTable<CurlLib> Load() {
  auto out = util::LoadTable<CurlLib>(kLibrary, "网络功能", [](void* handle, CurlLib& lib) {
#define TH_CURL_BIND(name) \
  if (!util::BindSymbol(handle, "curl_" #name, lib.name)) return "curl_" #name;
    TH_CURL_FUNCTIONS(TH_CURL_BIND)
#undef TH_CURL_BIND
    return static_cast<const char*>(nullptr);
  });
  if (!out.ok) return out;
  // A failed global_init turns an otherwise fully bound table into a failure, reported with the
  // numeric CURLcode.
  if (CURLcode rc = out.table.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error =
        Error(fmt::format("网络功能需要的库 {} 初始化失败（{}）", kLibrary, static_cast<int>(rc)));
    out.ok = false;
  }
  return out;
}

}  // namespace

Result<const CurlLib*> LoadCurl() {
  static const util::LoadedTable<CurlLib> loaded = Load();
  return loaded.Get();
}

}  // namespace th::platform
