// Test helpers: unique temporary folders and jars written with libzip at test time, so
// that no binary fixture is checked in.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "modinfo/modinfo.h"
#include "support/zip_writer.h"

namespace th::modinfo {
// Readable failure messages: records are printed as their JSON form.
void PrintTo(const Mod& m, std::ostream* os);
void PrintTo(const Dep& d, std::ostream* os);
}  // namespace th::modinfo

namespace th::modinfo::testing {

using Entry = testsupport::ZipItem;

// Writes a ZIP archive holding `entries` (in order) to `path`. `store` keeps the data
// uncompressed, so that its bytes appear as they are in the file.
void WriteJar(const std::filesystem::path& path, const std::vector<Entry>& entries,
              bool store = false);

// Replaces every occurrence of `from` in the file's bytes by `to` (same length).
void PatchBytes(const std::filesystem::path& path, const std::string& from, const std::string& to);

void WriteText(const std::filesystem::path& path, const std::string& text);

// A fresh folder under the system temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace th::modinfo::testing
