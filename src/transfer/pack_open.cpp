// Opening packs: the end records are read first (zip::declaredEntries), so that an
// archive whose central directory claims millions of entries is refused before the zip
// library allocates memory for each of them.
#include "transfer/pack_open.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/zip_lib.h"
#include "util/files.h"

namespace th::transfer {

Result<zip::ZipPtr> openPack(const std::string& path) {
  auto declared = declaredEntries(path);
  if (!declared) return declared.error();
  if (*declared > kMaxArchiveEntries) {
    return Errorf("包里登记了 {} 个条目，超过了一次能导入的上限（{} 个）", *declared,
                  kMaxPackFiles);
  }
  auto lib = platform::LoadZip();
  if (!lib) return lib.error();
  int code = 0;
  zip::ZipPtr z((*lib)->open(path.c_str(), ZIP_RDONLY, &code));
  if (!z) return Error(zip::ZipErrorText(code));
  return z;
}

}  // namespace th::transfer
