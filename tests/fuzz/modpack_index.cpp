// The two modpack index formats: the input is the text of a "modrinth.index.json" or a
// "manifest.json" (at the top level or in a wrapper folder) inside an otherwise fixed
// archive, so that the fuzzer works on the JSON itself.
//
// Invariants: nothing aborts; a Modrinth pack always names its game version and a core;
// every file path is clean; downloads use allowed https addresses and carry a SHA-1;
// "host" files carry a SHA-1 and their other https addresses; a CurseForge pack has one
// override folder and a known core.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "app/endpoints.h"
#include "fuzz_check.h"
#include "fuzz_file.h"
#include "modpack/archive.h"
#include "zip_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const bool curseforge = in.ConsumeBool();
  const bool wrapped = in.ConsumeBool();
  std::string name = curseforge ? "manifest.json" : "modrinth.index.json";
  if (wrapped) name = "Pack/" + name;
  const std::filesystem::path pack = ScratchDir() / "index.zip";
  WriteZip(pack, {{.name = name, .content = in.ConsumeRemainingBytesAsString(), .deflate = true},
                  {.name = "overrides/a.txt", .content = "a"}});

  const modpack::Policy policy{app::Endpoints{}};
  auto p = modpack::Parse(pack.string(), policy);
  if (!p) return 0;
  FUZZ_CHECK(p->Root == (wrapped ? "Pack" : ""), "the root is the wrapper folder");
  if (p->Format == "mrpack") {
    FUZZ_CHECK(!p->MC.empty(), "a Modrinth pack names its game version");
    FUZZ_CHECK(
        p->Core == "fabric" || p->Core == "forge" || p->Core == "neoforge" || p->Core == "vanilla",
        "a Modrinth core");
    FUZZ_CHECK(p->OverrideDirs.size() == 2, "two override folders");
  } else if (p->Format == "curseforge") {
    FUZZ_CHECK(p->Core == "fabric" || p->Core == "forge" || p->Core == "neoforge",
               "a CurseForge core");
    FUZZ_CHECK(p->OverrideDirs.size() == 1, "one override folder");
  }
  for (const modpack::File& f : p->Files) {
    auto clean = modpack::safeRelPath(f.Path);
    FUZZ_CHECK(clean && *clean == f.Path, "download paths are clean");
    FUZZ_CHECK(!f.SHA1.empty() && !f.URLs.empty(), "a download has a SHA-1 and addresses");
    for (const std::string& u : f.URLs) {
      FUZZ_CHECK(policy.AllowedURL(u, nullptr).second, "downloads only from allowed hosts");
    }
  }
  for (const modpack::PendingFile& f : p->Pending) {
    auto clean = modpack::safeRelPath(f.Path);
    FUZZ_CHECK(clean && *clean == f.Path, "pending paths are clean");
    if (f.Reason == "host") {
      FUZZ_CHECK(!f.SHA1.empty() && !f.URLs.empty(), "a host file has a SHA-1 and addresses");
      for (const std::string& u : f.URLs) {
        auto [host, ok] = policy.AllowedURL(u, nullptr);
        FUZZ_CHECK(!host.empty() && !ok, "host files have other https addresses");
      }
    } else {
      FUZZ_CHECK(f.URLs.empty() && f.SHA1.empty(), "other pending files carry path and size");
    }
  }
  return 0;
}
