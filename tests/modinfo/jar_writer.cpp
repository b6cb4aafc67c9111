/*
 * Implements the test helpers: JSON printing of Mod and Dep for gtest failure messages, jar
 * writing through the shared zip writer, byte patching in place, raw text writing, and the TempDir
 * lifetime.
 */
#include "modinfo/jar_writer.h"

#include <gtest/gtest.h>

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
  testsupport::WriteZip(path, entries, store);
}

void PatchBytes(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string bytes = ss.str();
  in.close();
  size_t found = 0;
  // Equal lengths keep every offset valid after a replacement, and the search resumes one byte
  // later; the file must contain at least one match.
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
    bytes.replace(at, from.size(), to);
    ++found;
  }
  ASSERT_GT(found, 0u) << "no " << from << " in " << path;
  WriteText(path, bytes);
}

void WriteText(const fs::path& path, const std::string& text) {
  // Binary mode with truncation writes the bytes exactly as given, replacing any earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

TempDir::TempDir() {
  std::random_device rd;
  // Two random numbers give a folder name unlikely to clash with parallel test runs.
  path_ = fs::temp_directory_path() /
          ("th-modinfo-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing if removal fails.
  fs::remove_all(path_, ec);
}

}  // namespace th::modinfo::testing
