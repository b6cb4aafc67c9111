/*
 * Loads libzip through the shared table loader, binding each listed function by its "zip_" name;
 * binding answers the first missing name, or null when all are bound.
 */
#include "platform/zip_lib.h"

#include "util/library_table.h"

namespace th::platform {

namespace {

constexpr char kLibrary[] = "libzip.so.4";

util::LoadedTable<ZipLib> Load() {
  return util::LoadTable<ZipLib>(kLibrary, "压缩包功能", [](void* handle, ZipLib& lib) {
#define TH_ZIP_BIND(name) \
  if (!util::BindSymbol(handle, "zip_" #name, lib.name)) return "zip_" #name;
    TH_ZIP_FUNCTIONS(TH_ZIP_BIND)
#undef TH_ZIP_BIND
    return static_cast<const char*>(nullptr);
  });
}

}  // namespace

Result<const ZipLib*> LoadZip() {
  // Static initialisation is thread-safe, so concurrent first calls still load only once.
  static const util::LoadedTable<ZipLib> loaded = Load();
  return loaded.Get();
}

}  // namespace th::platform
