// Owning handles and error texts for libzip, shared by the backup writer and reader.
#pragma once

#include <zip.h>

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

}  // namespace th::inst
