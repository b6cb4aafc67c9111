// Packs for the tests: real zip files written with the zip library from a list of
// entries (any name, content, method and entry mode), with or without a manifest.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/manifest.h"
#include "update/update.h"

namespace th::transfer::testing {

struct Entry {
  std::string name;
  std::string content;
  bool deflate = false;
  // Unix mode bits of the entry (type and permissions); 0: a regular file 0644.
  uint32_t mode = 0;
};

// A manifest that passes check(): a Paper 1.20.1 server named "alpha".
inline Manifest GoodManifest() {
  Manifest m;
  m.FormatVersion = 1;
  m.Mode = "handover";
  m.TarnholdVersion = std::string(update::kVersion);
  m.ExportedAt = util::SysTime(std::chrono::seconds(1741352700));
  m.Instance.Name = "alpha";
  m.Instance.Core = "paper";
  m.Instance.MC = "1.20.1";
  m.Instance.JavaMajor = 17;
  m.Instance.XmxMB = 3072;
  m.Instance.LaunchTarget = "jar:server.jar";
  m.Core = {.Core = "paper", .MC = "1.20.1", .Build = "196", .Kind = "game"};
  return m;
}

// Writes `entries` in order, then the manifest when given, as a zip at `path`.
inline void WritePack(const std::filesystem::path& path, const std::vector<Entry>& entries,
                      const std::optional<Manifest>& manifest = GoodManifest()) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(z, nullptr) << code;
  std::vector<std::string> keep;  // buffers outlive the archive until zip_close
  keep.reserve(entries.size() + 1);
  auto add = [&](const std::string& name, const std::string& content, bool deflate, uint32_t mode) {
    keep.push_back(content);
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(idx, 0) << name << ": " << zip_strerror(z);
    const auto i = static_cast<zip_uint64_t>(idx);
    zip_set_file_compression(z, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (mode ? mode : 0100644u) << 16);
  };
  for (const auto& e : entries) add(e.name, e.content, e.deflate, e.mode);
  if (manifest) add("manifest.json", EncodeManifest(*manifest), true, 0);
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

// The entry names of a zip in archive order.
inline std::vector<std::string> EntryNames(const std::filesystem::path& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(z, nullptr);
  std::vector<std::string> names;
  if (z == nullptr) return names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0));
  }
  zip_discard(z);
  return names;
}

}  // namespace th::transfer::testing
