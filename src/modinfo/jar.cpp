#include "modinfo/jar.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

namespace th::modinfo {

namespace {

std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

Result<Jar> Jar::Open(const std::string& path) {
  // libzip opens a zero-length file as a new, empty archive; a jar of no bytes is no
  // archive at all.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return Error(ZipErrorText(ZIP_ER_NOZIP));
  }
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) return Error(ZipErrorText(code));
  return Jar(zip);
}

Jar::Jar(zip_t* zip) : zip_(zip) {
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr) index_[name] = static_cast<uint64_t>(i);
  }
}

Jar::Jar(Jar&& other) noexcept : zip_(other.zip_), index_(std::move(other.index_)) {
  other.zip_ = nullptr;
}

Jar& Jar::operator=(Jar&& other) noexcept {
  if (this != &other) {
    if (zip_ != nullptr) zip_discard(zip_);
    zip_ = other.zip_;
    index_ = std::move(other.index_);
    other.zip_ = nullptr;
  }
  return *this;
}

Jar::~Jar() {
  if (zip_ != nullptr) zip_discard(zip_);
}

std::optional<std::string> Jar::Read(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, it->second, 0, &st) != 0) return std::nullopt;
  if ((st.valid & ZIP_STAT_SIZE) == 0 || st.size > kMaxEntryBytes) return std::nullopt;

  zip_file_t* file = zip_fopen_index(zip_, it->second, 0);
  if (file == nullptr) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  bool failed = false;
  while (data.size() < kMaxEntryBytes) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buf, kMaxEntryBytes - data.size());
    zip_int64_t got = zip_fread(file, buf, want);
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    data.append(buf, static_cast<size_t>(got));
  }
  zip_fclose(file);
  if (failed) return std::nullopt;
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  return data;
}

}  // namespace th::modinfo
