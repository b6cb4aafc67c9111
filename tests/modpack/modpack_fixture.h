// Archives for the modpack tests, built at test time: zips from items, jars as bytes to
// put inside other zips, and hand-made zips (support/crafted_zip.h) whose directory
// declares sizes the data does not hold, to reach the limits without gigabytes of data.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "modpack/pack.h"
#include "support/crafted_zip.h"
#include "support/scoped_temp_dir.h"
#include "support/zip_writer.h"
#include "util/files.h"

namespace th::modpack::testing {

namespace fs = std::filesystem;
using testsupport::ZipItem;

// A zip's bytes (for a jar inside another archive).
inline std::string ZipBytes(const std::vector<ZipItem>& items) {
  testsupport::ScopedTempDir dir;
  const fs::path p = dir.path() / "x.zip";
  testsupport::WriteZip(p, items);
  auto bytes = util::ReadFile(p);
  return bytes ? *bytes : std::string();
}

// A jar whose manifest names `main_class`, plus extra entries.
inline std::string Jar(const std::string& main_class, std::vector<ZipItem> extra = {}) {
  extra.insert(extra.begin(), {"META-INF/MANIFEST.MF",
                               "Manifest-Version: 1.0\r\nMain-Class: " + main_class + "\r\n\r\n"});
  return ZipBytes(extra);
}

using testsupport::CraftZip;
using Crafted = testsupport::CraftedEntry;

// The policy of the tests: the real allow-list.
inline Policy TestPolicy() { return Policy(app::Endpoints{}); }

// What a writer received.
struct Written {
  std::string path;
  std::string data;
};

// A writer that keeps every file in memory (reading each to its end).
inline WriteFn Collect(std::vector<Written>* out) {
  return [out](const std::string& path, EntryReader& r) -> Status {
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      data.append(buf, *n);
    }
    out->push_back({path, std::move(data)});
    return Ok();
  };
}

}  // namespace th::modpack::testing
