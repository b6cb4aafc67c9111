// The server jar identification: either the input itself as the jar, or a jar built from
// the input whose entries are the five the identification reads; and the small readers
// (manifest, bundled version list, properties, version order) on the raw input.
//
// Invariants: identification never fails on a zip; the target names the file; the core
// is a known id or empty with its base rank; only Forge jars are shims; a Fabric jar's
// version comes from its install.properties alone; parsed names and ids are trimmed; the
// version order is irreflexive, asymmetric and transitive.
#include "inst/server_jar.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <string>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "util/text.h"
#include "zip_builder.h"

namespace {

const std::vector<std::string> kEntries = {"META-INF/MANIFEST.MF", "META-INF/versions.list",
                                           "version.json", "patch.properties",
                                           "install.properties"};

const std::map<std::string, int64_t> kBaseRank = {
    {"", 20},       {"vanilla", 10}, {"fabric", 40},   {"forge", 40},
    {"banner", 45}, {"mohist", 45},  {"paper", 30},    {"folia", 30},
    {"leaves", 30}, {"purpur", 30},  {"velocity", 30}, {"waterfall", 30}};

bool Trimmed(std::string_view s) { return th::util::TrimSpace(s) == s; }

void CheckOrder(const std::string& a, const std::string& b, const std::string& c) {
  using th::inst::versionLess;
  FUZZ_CHECK(!versionLess(a, a), "no version is older than itself");
  FUZZ_CHECK(!(versionLess(a, b) && versionLess(b, a)), "the order is asymmetric");
  if (versionLess(a, b) && versionLess(b, c))
    FUZZ_CHECK(versionLess(a, c), "the order is transitive");
  th::inst::SplitVersion s = th::inst::splitVersion(a);
  FUZZ_CHECK(a.ends_with(s.rest), "the rest is the end of the text");
  for (int64_t n : s.numbers) FUZZ_CHECK(n >= 0 && n <= 999999999, "numbers of at most 9 digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const bool built = in.ConsumeBool();
  const std::string file = in.PickValueInArray<std::string>(
      {"server.jar", "forge-1.20.1-47.2.0-shim.jar", "paper-1.21.jar", "Waterfall.jar"});
  std::string a = in.ConsumeRandomLengthString(64), b = in.ConsumeRandomLengthString(64),
              c = in.ConsumeRandomLengthString(64);
  CheckOrder(a, b, c);

  std::filesystem::path path = ScratchDir() / file;
  if (built) {
    WriteZip(path, ConsumeEntries(in, kEntries, 5));
  } else {
    std::string raw = in.ConsumeRemainingBytesAsString();
    for (const auto& [name, value] : inst::parseManifest(raw)) {
      FUZZ_CHECK(Trimmed(name), "attribute names are trimmed");
    }
    auto [listed, id] = inst::bundlerVersion(raw);
    FUZZ_CHECK(listed.find_first_of("-/") == std::string::npos, "a listed name is one word");
    FUZZ_CHECK(util::ToLowerASCII(listed) == listed && Trimmed(id), "name lower-cased, id trimmed");
    FUZZ_CHECK(Trimmed(inst::propOf(raw, "version")), "property values are trimmed");
    path = WriteScratch(file, raw);
  }

  auto cand = inst::inspectJar(path.string());
  std::filesystem::remove(path);
  if (built) FUZZ_CHECK(cand.has_value(), "a written zip is always a candidate");
  if (!cand) return 0;
  FUZZ_CHECK(cand->Target == "jar:" + file, "the target names the file");
  auto rank = kBaseRank.find(cand->Core);
  FUZZ_CHECK(rank != kBaseRank.end(), "a known core or none");
  FUZZ_CHECK(cand->rank == rank->second, "the core's base rank");
  FUZZ_CHECK(!cand->shim || cand->Core == "forge", "only Forge jars are shims");
  FUZZ_CHECK(Trimmed(cand->MC) || cand->Core == "velocity", "versions are trimmed");
  FUZZ_CHECK(cand->Label.empty(), "labels come later");
  return 0;
}
