#include "platform/zip_lib.h"

#include <dlfcn.h>
#include <fmt/format.h>

namespace th::platform {

namespace {

constexpr char kLibrary[] = "libzip.so.4";

struct Loaded {
  ZipLib lib;
  Error error;
  bool ok = false;
};

Loaded Load() {
  Loaded out;
  // Opened directly rather than through SharedLibrary so that the fuzz targets, which
  // compile the archive readers alone, need nothing else of this package.
  void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    out.error = Error(fmt::format("压缩包功能需要的库 {} 不可用：{}", kLibrary,
                                  why != nullptr ? why : "未知原因"));
    return out;
  }
#define TH_ZIP_BIND(name)                                                                     \
  out.lib.name = reinterpret_cast<decltype(&::zip_##name)>(::dlsym(handle, "zip_" #name));    \
  if (out.lib.name == nullptr) {                                                              \
    out.error = Error(fmt::format("压缩包功能需要的库 {} 缺少函数 zip_{}", kLibrary, #name)); \
    return out;                                                                               \
  }
  TH_ZIP_FUNCTIONS(TH_ZIP_BIND)
#undef TH_ZIP_BIND
  out.ok = true;
  return out;
}

}  // namespace

Result<const ZipLib*> LoadZip() {
  static const Loaded loaded = Load();
  if (!loaded.ok) return loaded.error;
  return &loaded.lib;
}

}  // namespace th::platform
