#include "zip_builder.h"

#include <zip.h>

#include <cstdio>
#include <cstdlib>

namespace th::fuzz {

std::vector<ZipEntry> ConsumeEntries(FuzzedDataProvider& in, const std::vector<std::string>& names,
                                     int most) {
  std::vector<ZipEntry> entries;
  for (int n = in.ConsumeIntegralInRange(0, most); n > 0 && in.remaining_bytes() > 0; --n) {
    ZipEntry e;
    size_t pick = in.ConsumeIntegralInRange<size_t>(0, names.size());
    e.name = pick < names.size() ? names[pick] : in.ConsumeRandomLengthString(64);
    e.name = e.name.substr(0, e.name.find('\0'));
    e.deflate = in.ConsumeBool();
    e.link = in.ConsumeIntegralInRange(0, 7) == 0;
    e.content = in.ConsumeRandomLengthString(4096);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> WriteZip(const std::filesystem::path& path,
                                  const std::vector<ZipEntry>& entries, uint8_t host) {
  static_assert(ZIP_OPSYS_UNIX == 3, "the default host of WriteZip");
  std::vector<std::string> written;
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) {
    std::fprintf(stderr, "zip_open %s failed: %d\n", path.c_str(), code);
    std::abort();
  }
  // A name given twice keeps its later entry. The duplicates are dropped before libzip
  // sees them: replacing an entry added in the same session loses its attributes, so a
  // link given last would be written as a plain file.
  std::vector<const ZipEntry*> kept;
  for (const ZipEntry& e : entries) {
    // An empty name is no entry libzip can write.
    if (e.name.empty()) continue;
    std::erase_if(kept, [&](const ZipEntry* k) { return k->name == e.name; });
    kept.push_back(&e);
  }
  for (const ZipEntry* e : kept) {
    zip_source_t* src = zip_source_buffer(z, e->content.data(), e->content.size(), 0);
    zip_int64_t idx = src ? zip_file_add(z, e->name.c_str(), src, ZIP_FL_ENC_RAW) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      continue;
    }
    const auto at = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(z, at, e->deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    if (e->link) {
      zip_file_set_external_attributes(z, at, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
    } else if (host != ZIP_OPSYS_UNIX) {
      zip_file_set_external_attributes(z, at, 0, host, 0);
    }
    written.push_back(e->name);
  }
  if (written.empty()) {
    // libzip writes no file for an archive without entries: write the end record alone.
    zip_discard(z);
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(kEmpty, 1, sizeof kEmpty, f) != sizeof kEmpty) std::abort();
    std::fclose(f);
    return written;
  }
  if (zip_close(z) != 0) {
    std::fprintf(stderr, "zip_close %s failed: %s\n", path.c_str(), zip_strerror(z));
    std::abort();
  }
  return written;
}

}  // namespace th::fuzz
