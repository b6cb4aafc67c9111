/*
 * Loads libarchive once per process into a static table that every later call shares, success or
 * failure.
 */
#include "platform/archive_lib.h"

#include "platform/shared_library.h"

namespace th::platform {

Result<const ArchiveLib*> LoadArchive() {
  static const Result<ArchiveLib> loaded = BindLibrary<ArchiveLib>(
      "libarchive.so.13", "解压需要的库", [](const SharedLibrary& so, ArchiveLib& t) -> const char* {
// The first unbound name is returned as the failure reason; nullptr means every function bound.
#define TH_ARCHIVE_BIND(name) \
  if (!so.Bind(t.name, #name)) return #name;
        TH_ARCHIVE_FUNCTIONS(TH_ARCHIVE_BIND)
#undef TH_ARCHIVE_BIND
        return nullptr;
      });
  if (!loaded) return loaded.error();
  return &*loaded;
}

}  // namespace th::platform
