/*
 * Opens a jar read-only through the loaded archive library, indexes each entry name once when
 * constructed, and serves size-capped reads of single entries by name. Open first makes sure the
 * library loads and refuses a zero-byte regular file, then hands the open handle to the private
 * constructor, which builds the name index. A move passes the handle on and nulls it in the
 * source, so the archive is discarded exactly once.
 */
#include "modinfo/jar.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

#include "platform/zip_lib.h"

namespace th::modinfo {

namespace {

// Builds a temporary library error from the numeric code only to get its message, then frees it;
// the text is copied into the std::string before error_fini runs.
std::string ZipErrorText(int code) {
  zip_error_t error;
  platform::LoadedZip().error_init_with_code(&error, code);
  std::string text = platform::LoadedZip().error_strerror(&error);
  platform::LoadedZip().error_fini(&error);
  return text;
}

}  // namespace

Result<Jar> Jar::Open(const std::string& path) {
  // LoadZip must succeed before any LoadedZip() call below.
  if (auto lib = platform::LoadZip(); !lib) return lib.error();
  // libzip opens a zero-length file as a new, empty archive; a jar of no bytes is no
  // archive at all.
  struct stat st;
  // A failed stat is not an error here; the open below then reports whatever the library finds.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return Error(ZipErrorText(ZIP_ER_NOZIP));
  }
  int code = 0;
  zip_t* zip = platform::LoadedZip().open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return Error(ZipErrorText(code));
  return Jar(zip);
}

Jar::Jar(zip_t* zip) : zip_(zip) {
  zip_int64_t n = platform::LoadedZip().get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name =
        platform::LoadedZip().get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // Assignment overwrites, so a name that occurs twice maps to the later index; entries without
    // a name are left out and cannot be read.
    if (name != nullptr) index_[name] = static_cast<uint64_t>(i);
  }
}

Jar::Jar(Jar&& other) noexcept : zip_(other.zip_), index_(std::move(other.index_)) {
  other.zip_ = nullptr;
}

Jar& Jar::operator=(Jar&& other) noexcept {
  if (this != &other) {
    // The handle already held is discarded before it is replaced, so it is not left open.
    if (zip_ != nullptr) platform::LoadedZip().discard(zip_);
    zip_ = other.zip_;
    index_ = std::move(other.index_);
    other.zip_ = nullptr;
  }
  return *this;
}

Jar::~Jar() {
  if (zip_ != nullptr) platform::LoadedZip().discard(zip_);
}

std::optional<std::string> Jar::Read(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  zip_stat_t st;
  platform::LoadedZip().stat_init(&st);
  if (platform::LoadedZip().stat_index(zip_, it->second, 0, &st) != 0) return std::nullopt;
  // An entry whose size the library cannot state counts as missing, just like one larger than
  // kMaxEntryBytes.
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxEntryBytes) return std::nullopt;

  zip_file_t* file = platform::LoadedZip().fopen_index(zip_, it->second, 0);
  if (file == nullptr) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  bool failed = false;
  // The cap holds even if the stream yields more than the stat said; reading stops at
  // kMaxEntryBytes. With the 64 KiB buffer, a 100-byte entry takes one read of 100 bytes and a
  // second read returning 0.
  while (data.size() < kMaxEntryBytes) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kMaxEntryBytes - data.size());
    zip_int64_t got = platform::LoadedZip().fread(file, buf, want);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  // The file is closed on both the success path and the failure path, before the result is chosen.
  platform::LoadedZip().fclose(file);
  if (failed) return std::nullopt;
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  return data;
}

}  // namespace th::modinfo
