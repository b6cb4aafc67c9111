// The readers of Modrinth's answers: projects, versions, files by hash and search pages.
//
// Invariants: any JSON text reads or fails without harm under every reader; a version
// that reads and has files has a primary file among them; the choice of a version is one
// of the compatible versions given.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "modcart/modrinth.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  auto doc = util::ParseJSON(fuzz::AsText(data, size));
  if (!doc) return 0;
  if (auto projects = modcart::decodeProjects(*doc)) {
    for (const auto& p : *projects) {
      FUZZ_CHECK(projects->find(p.ID) != nullptr, "a project is found by its id");
    }
  }
  (void)modcart::decodeVersionFiles(*doc);
  (void)modcart::decodeSearch(*doc);
  (void)modcart::decodeVersion(*doc);
  auto versions = modcart::decodeVersions(*doc);
  if (!versions) return 0;
  for (const auto& v : *versions) {
    if (v.Files.empty()) continue;
    const auto& primary = modcart::primaryFile(v.Files);
    FUZZ_CHECK(&primary >= &v.Files.front() && &primary <= &v.Files.back(), "one of its files");
  }
  const std::vector<std::string> loaders = {"fabric", "quilt"};
  auto picked = modcart::pickVersion(*versions, loaders, "1.20.1");
  bool any = std::any_of(versions->begin(), versions->end(),
                         [&](const auto& v) { return modcart::compatible(loaders, "1.20.1", v); });
  FUZZ_CHECK(picked.has_value() == any, "a version is picked when one fits");
  if (picked) FUZZ_CHECK(modcart::compatible(loaders, "1.20.1", *picked), "the pick fits");
  return 0;
}
