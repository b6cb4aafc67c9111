#include "platform/archive_lib.h"

#include <fmt/format.h>

#include "platform/shared_library.h"

namespace th::platform {

namespace {

constexpr char kLibrary[] = "libarchive.so.13";

struct Loaded {
  ArchiveLib lib;
  Error error;
  bool ok = false;
};

Loaded Load() {
  Loaded out;
  Result<SharedLibrary> handle = SharedLibrary::Open(kLibrary);
  if (!handle) {
    out.error = Error("解压需要的库不可用：" + handle.error().message());
    return out;
  }
#define TH_ARCHIVE_BIND(name)                                                           \
  out.lib.name = handle->FindFunction<std::remove_pointer_t<decltype(&::name)>>(#name); \
  if (out.lib.name == nullptr) {                                                        \
    out.error = Error(fmt::format("解压需要的库 {} 缺少函数 {}", kLibrary, #name));     \
    return out;                                                                         \
  }
  TH_ARCHIVE_FUNCTIONS(TH_ARCHIVE_BIND)
#undef TH_ARCHIVE_BIND
  out.ok = true;
  return out;
}

}  // namespace

Result<const ArchiveLib*> LoadArchive() {
  static const Loaded loaded = Load();
  if (!loaded.ok) return loaded.error;
  return &loaded.lib;
}

}  // namespace th::platform
