/*
 * Builds an archive in memory through libzip and writes it only at zip_close.
 */
#include "support/zip_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace th::testsupport {

void WriteZip(const std::filesystem::path& path, const std::vector<ZipItem>& items, bool store) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr) << "zip_open " << code;
  for (const ZipItem& e : items) {
    // The data stays alive in `items` until zip_close writes it.
    zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << zip_strerror(zip);
    if (e.unix_mode != 0) {
      // The Unix mode goes in the upper 16 bits of the 32-bit attributes, so 0120777 becomes
      // 0120777 << 16.
      ASSERT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(idx), 0,
                                                 ZIP_OPSYS_UNIX, e.unix_mode << 16),
                0);
    }
    // Compression is chosen per entry after it is added, so every entry is stored when `store` is
    // true.
    if (store) zip_set_file_compression(zip, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

}  // namespace th::testsupport
