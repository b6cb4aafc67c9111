// Owning handles, error texts and the size plausibility test for libzip, shared by the
// handover packs and the archive readers (the restore's reader takes the limits).
// Everything here takes an archive opened before or an error code from an opening, so
// libzip is loaded already.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/zip_lib.h"

namespace th::zip {

struct ZipCloser {
  void operator()(zip_t* z) const { platform::LoadedZip().discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { platform::LoadedZip().fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

inline std::string ZipErrorText(int code) {
  const platform::ZipLib& libzip = platform::LoadedZip();
  zip_error_t err;
  libzip.error_init_with_code(&err, code);
  std::string text = libzip.error_strerror(&err);
  libzip.error_fini(&err);
  return text;
}

inline std::string ZipErrorText(zip_t* z) {
  const platform::ZipLib& libzip = platform::LoadedZip();
  return libzip.error_strerror(libzip.get_error(z));
}

inline std::string ZipErrorText(zip_file_t* f) {
  const platform::ZipLib& libzip = platform::LoadedZip();
  return libzip.error_strerror(libzip.file_get_error(f));
}

// Deflate cannot expand data more than about 1032 times; a declared size beyond that
// is a lie.
inline constexpr uint64_t kDeflateMaxRatio = 1032;
inline constexpr uint64_t kDeflateSlack = 1024;

// Whether the declared size can be true for the stored data of an archive of
// `archive` bytes.
inline bool PlausibleSize(const zip_stat_t& st, uint64_t archive) {
  if (!(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) return false;
  if (st.comp_size > archive) return false;
  if (st.comp_method == ZIP_CM_STORE) return st.size == st.comp_size;
  if (st.comp_method == ZIP_CM_DEFLATE) {
    return st.comp_size <= (UINT64_MAX - kDeflateSlack) / kDeflateMaxRatio &&
           st.size <= st.comp_size * kDeflateMaxRatio + kDeflateSlack;
  }
  return true;  // other methods are bounded while writing
}

}  // namespace th::zip
