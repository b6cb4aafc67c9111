// Uploaded archives: a zip built from the input (index files, wrapper folders, server
// traits, jars built from the input, hostile names) or the raw input, read by Parse and,
// when it reads, unpacked by ExtractServer or ExtractOverrides into a checking writer.
//
// Invariants: nothing aborts; a parsed pack has a known format; every download path and
// every path handed to a writer is already clean (safeRelPath of it is itself); downloads
// use https addresses on the allow-list only; a reader never yields more than its entry
// declares.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "app/endpoints.h"
#include "fuzz_check.h"
#include "fuzz_file.h"
#include "modpack/archive.h"
#include "util/files.h"
#include "zip_builder.h"

namespace {

const std::vector<std::string> kNames = {
    "modrinth.index.json",
    "manifest.json",
    "Pack/modrinth.index.json",
    "Pack/manifest.json",
    "B/manifest.json",
    "mods/a.jar",
    "overrides/config/a.txt",
    "server-overrides/x",
    "Pack/overrides/y",
    "server.properties",
    "Srv/server.properties",
    "Srv/mods/a.jar",
    "paper-1.20.4.jar",
    "server.jar",
    "Srv/fabric-server.jar",
    "quilt-loader.jar",
    "libraries/net/neoforged/neoforge/21.1.77/win_args.txt",
    "Srv/libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt",
    "version.json",
    "../escape",
    "a/../../b",
    "C:/x",
    "/abs",
    "x\\..\\..\\y",
    "Srv/",
    "mods/",
    "Overrides/z",
};

const std::vector<std::string> kJarNames = {"META-INF/MANIFEST.MF", "META-INF/versions.list",
                                            "version.json", "patch.properties",
                                            "install.properties"};

th::Status CheckingWriter(const std::string& path, th::modpack::EntryReader& r) {
  auto clean = th::modpack::safeRelPath(path);
  FUZZ_CHECK(clean && *clean == path, "a writer gets clean paths only");
  char buf[4096];
  int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    FUZZ_CHECK(total <= r.size(), "a reader never yields more than declared");
  }
  FUZZ_CHECK(total == r.size(), "a finished read has the declared size");
  return th::Ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const std::filesystem::path pack = ScratchDir() / "upload.zip";
  if (in.ConsumeBool()) {
    std::vector<ZipEntry> entries = ConsumeEntries(in, kNames, 12);
    for (ZipEntry& e : entries) {
      if (!e.name.ends_with(".jar") || !in.ConsumeBool()) continue;
      const std::filesystem::path jar = ScratchDir() / "inner.jar";
      WriteZip(jar, ConsumeEntries(in, kJarNames, 5));
      auto bytes = util::ReadFile(jar);
      if (bytes) e.content = *bytes;
    }
    WriteZip(pack, entries);
  } else {
    WriteScratch("upload.zip", in.ConsumeRemainingBytesAsString());
  }

  const modpack::Policy policy{app::Endpoints{}};
  auto p = modpack::Parse(pack.string(), policy);
  if (!p) {
    FUZZ_CHECK(!p.error().message().empty(), "a refusal says why");
    return 0;
  }
  FUZZ_CHECK(p->Format == "mrpack" || p->Format == "curseforge" || p->Format == "server",
             "a known format");
  for (const modpack::File& f : p->Files) {
    auto clean = modpack::safeRelPath(f.Path);
    FUZZ_CHECK(clean && *clean == f.Path, "download paths are clean");
    FUZZ_CHECK(!f.URLs.empty() && !f.SHA1.empty(), "a download has addresses and a SHA-1");
    for (const std::string& u : f.URLs) {
      FUZZ_CHECK(policy.AllowedURL(u, nullptr).second, "downloads only from allowed hosts");
    }
  }
  for (const modpack::PendingFile& f : p->Pending) {
    FUZZ_CHECK(f.Reason == "host" || f.Reason == "badurl" || f.Reason == "nohash",
               "a reason of the parser");
  }
  if (p->Format == "server") {
    int64_t files = 0;
    (void)modpack::ExtractServer(*p, CheckingWriter, &files);
    FUZZ_CHECK(files >= 0, "a count is never negative");
  } else {
    (void)modpack::ExtractOverrides(*p, CheckingWriter);
  }
  return 0;
}
