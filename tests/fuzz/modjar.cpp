// The mod and plugin metadata reader on jar bytes: either the input itself as the jar,
// or a jar built from the input with descriptor entries of fuzzed content.
//
// Invariants: reading never fails (problems go into Err); the loader is one of the
// known ones and follows the precedence of the descriptors present; a jar with no
// descriptor says so; the Java major is 0 or 8 to 40; the record always encodes as JSON.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "modinfo/jar.h"
#include "modinfo/modinfo.h"
#include "util/json.h"
#include "zip_builder.h"

namespace {

const std::vector<std::string> kEntries = {
    "META-INF/mods.toml", "META-INF/neoforge.mods.toml", "META-INF/MANIFEST.MF",
    "fabric.mod.json",    "quilt.mod.json",              "plugin.yml",
    "paper-plugin.yml",
};

// The loader the present descriptors call for, in the reader's order of precedence.
std::string ExpectedLoader(const std::vector<std::string>& names) {
  const std::set<std::string> present(names.begin(), names.end());
  bool neo = present.contains("META-INF/neoforge.mods.toml");
  bool forge = present.contains("META-INF/mods.toml");
  if (neo || forge) return neo ? (forge ? "neoforge+forge" : "neoforge") : "forge";
  if (present.contains("fabric.mod.json")) return "fabric";
  if (present.contains("quilt.mod.json")) return "quilt";
  if (present.contains("paper-plugin.yml") || present.contains("plugin.yml")) return "plugin";
  return "unknown";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const bool built = in.ConsumeBool();
  std::filesystem::path path = ScratchDir() / "mod.jar";
  std::vector<std::string> names;
  if (built) {
    names = WriteZip(path, ConsumeEntries(in, kEntries, 4));
  } else {
    path = WriteScratch("mod.jar", in.ConsumeRemainingBytesAsString());
  }

  modinfo::Mod m = modinfo::Read(path.string());
  static const std::set<std::string> kLoaders = {"neoforge", "forge", "neoforge+forge", "fabric",
                                                 "quilt",    "plugin", "unknown"};
  FUZZ_CHECK(kLoaders.contains(m.Loader), "a known loader");
  FUZZ_CHECK(m.File == "mod.jar" && !m.Disabled, "the file's own name");
  if (m.Loader == "unknown") FUZZ_CHECK(!m.Err.empty(), "an unread jar says why");
  if (built) FUZZ_CHECK(m.Loader == ExpectedLoader(names), "the descriptors' precedence");

  int major = modinfo::JavaMajorOf(m);
  FUZZ_CHECK(major == 0 || (major >= 8 && major <= 40), "a Java major in range");

  nlohmann::json j = m;
  nlohmann::ordered_json o = m;
  FUZZ_CHECK(!util::Dump(j).empty() && !util::Dump(o).empty(), "the record encodes");
  FUZZ_CHECK(j.value("loader", "") == m.Loader, "the JSON names the loader");
  return 0;
}
