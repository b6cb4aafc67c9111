// Owning handles, error texts and the size plausibility test for libzip, shared by the
// backup writer and reader and the handover packs.
#pragma once

#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>

namespace th::inst {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

inline std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

inline std::string ZipErrorText(zip_t* z) { return zip_error_strerror(zip_get_error(z)); }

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

}  // namespace th::inst
