#include "modinfo/jar_writer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <random>
#include <sstream>

#include "util/json.h"

namespace th::modinfo {
void PrintTo(const Mod& m, std::ostream* os) { *os << util::Dump(OrderedJson(m)); }
void PrintTo(const Dep& d, std::ostream* os) { *os << util::Dump(OrderedJson(d)); }
}  // namespace th::modinfo

namespace th::modinfo::testing {

namespace fs = std::filesystem;

void WriteJar(const fs::path& path, const std::vector<Entry>& entries, bool store) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(zip, nullptr) << "zip_open " << code;
  for (const Entry& e : entries) {
    // The data stays alive in `entries` until zip_close writes it.
    zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << zip_strerror(zip);
    if (store) zip_set_file_compression(zip, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(zip), 0) << zip_strerror(zip);
}

void PatchBytes(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  in.close();
  size_t found = 0;
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
    ++found;
  }
  ASSERT_GT(found, 0u) << "no " << from << " in " << path;
  WriteText(path, bytes);
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

TempDir::TempDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() /
          ("th-modinfo-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace th::modinfo::testing
