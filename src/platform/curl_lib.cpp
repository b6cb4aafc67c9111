#include "platform/curl_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace th::platform {

namespace {

constexpr char kLibrary[] = "libcurl.so.4";

struct Loaded {
  CurlLib lib;
  Error error;
  bool ok = false;
};

Loaded Load() {
  Loaded out;
  // Opened directly rather than through SharedLibrary so that the fuzz targets, which
  // compile this file alone, need nothing else of this package.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = Error(
        fmt::format("网络功能需要的库 {} 不可用：{}", kLibrary, why != nullptr ? why : "未知原因"));
    return out;
  }
#define TH_CURL_BIND(name)                                                                   \
  out.lib.name = reinterpret_cast<decltype(&::curl_##name)>(::dlsym(handle, "curl_" #name)); \
  if (out.lib.name == nullptr) {                                                             \
    out.error = Error(fmt::format("网络功能需要的库 {} 缺少函数 curl_{}", kLibrary, #name)); \
    return out;                                                                              \
  }
  TH_CURL_FUNCTIONS(TH_CURL_BIND)
#undef TH_CURL_BIND
  if (CURLcode rc = out.lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error =
        Error(fmt::format("网络功能需要的库 {} 初始化失败（{}）", kLibrary, static_cast<int>(rc)));
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace

Result<const CurlLib*> LoadCurl() {
  static const Loaded loaded = Load();
  if (!loaded.ok) return loaded.error;
  return &loaded.lib;
}

}  // namespace th::platform
