// Read-only access to a few named entries of a jar (a ZIP archive), over libzip.
//
// A Jar owns its open archive and closes it when destroyed. Entries are found by their
// exact raw name; when a name occurs twice, the later entry wins. One Jar belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/result.h"

typedef struct zip zip_t;

namespace th::modinfo {

// The largest descriptor entry that is read: larger ones count as missing.
inline constexpr uint64_t kMaxEntryBytes = 4 * 1024 * 1024;

class Jar {
 public:
  // Opens the archive at `path`; the error carries the archive library's text.
  static Result<Jar> Open(const std::string& path);

  Jar(Jar&& other) noexcept;
  Jar& operator=(Jar&& other) noexcept;
  Jar(const Jar&) = delete;
  Jar& operator=(const Jar&) = delete;
  ~Jar();

  bool Has(const std::string& name) const { return index_.contains(name); }

  // The entry's content without a leading UTF-8 byte-order mark, or nothing when the
  // entry is missing, declares more than kMaxEntryBytes, or cannot be read.
  std::optional<std::string> Read(const std::string& name) const;

 private:
  explicit Jar(zip_t* zip);

  zip_t* zip_ = nullptr;
  std::unordered_map<std::string, uint64_t> index_;
};

}  // namespace th::modinfo
