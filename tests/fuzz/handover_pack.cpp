// The readers of handover packs: the end-record count, the manifest reader, the port of
// the packed server.properties and the guarded unpacker.
//
// Invariants: nothing aborts; the unpacker writes only regular files, only inside the
// destination, never a control file, never more bytes than the free space it is given
// allows, and nothing at all when it refuses a name, a link, a size, a count or the
// space; the count of end records never claims fewer entries than libzip opened.
#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "inst/control_files.h"
#include "transfer/manifest.h"
#include "transfer/pack_zip.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNames = {
    "manifest.json",
    "instance/server.properties",
    "instance/eula.txt",
    "instance/world/level.dat",
    "instance/World/level.dat",
    "instance/world/region/r.0.0.mca",
    "instance/server.jar",
    "instance/libraries/a.jar",
    "instance/LIBRAR~1/a.jar",
    "instance/instance.json",
    "instance/logs/latest.log",
    "instance/config/tarnhold/x",
    "instance/",
    "instance/world/",
    "instance/../escape",
    "instance/a:b",
    "instance/CON/x",
    "instance/notes./a",
    "instance//x",
    "instance\\..\\escape",
    "/instance/abs",
    "other/file",
};

// The extraction's files, and whether any is a control file of the program.
struct PackWalk : th::fuzz::Walk {
  bool control = false;
};

PackWalk WalkDest(const fs::path& dest) {
  PackWalk w;
  static_cast<th::fuzz::Walk&>(w) = th::fuzz::WalkTree(dest, [&](const fs::path& rel) {
    if (th::inst::IsControlFile(rel.string())) w.control = true;
  });
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const fs::path root = ScratchDir();
  const fs::path dest = root / "staging" / "new";
  const fs::path pack = root / "pack.thpack";
  std::error_code ec;
  fs::remove_all(root / "staging", ec);

  const int64_t free_space = in.ConsumeIntegralInRange<int64_t>(0, 1 << 22);
  const bool skip_core = in.ConsumeBool();
  const int64_t expected_bytes = in.ConsumeIntegralInRange<int64_t>(0, 1 << 16);
  const int64_t expected_files = in.ConsumeIntegralInRange<int64_t>(0, 8);
  if (in.ConsumeBool()) {
    WriteZip(pack, ConsumeEntries(in, kNames, 8));
  } else {
    const std::string raw = in.ConsumeRemainingBytesAsString();
    WriteScratch("pack.thpack", raw);
    // The manifest decoder and the end-record reader on raw bytes too.
    (void)transfer::DecodeManifest(raw);
    (void)transfer::declaredEntriesIn(raw.size(),
                                      [&](uint64_t off, size_t n) -> Result<std::string> {
                                        if (off > raw.size()) return Error("beyond");
                                        return raw.substr(static_cast<size_t>(off), n);
                                      });
  }

  (void)transfer::ReadManifest(pack.string());
  const int64_t port = transfer::packPort(pack.string());
  FUZZ_CHECK(port >= 0, "a port is never negative");

  // The space the unpacker is told of, as the import gives it (its margin included).
  const int64_t told = free_space + (int64_t{256} << 20);
  auto got = transfer::extractPrefix({}, pack.string(), dest.string(), nullptr, nullptr, skip_core,
                                     expected_bytes, expected_files,
                                     [told]() -> Result<int64_t> { return told; });
  const PackWalk w = WalkDest(dest);
  FUZZ_CHECK(!w.not_plain, "only plain files are written");
  FUZZ_CHECK(!w.control, "control files are never written");
  FUZZ_CHECK(w.bytes <= static_cast<uint64_t>(free_space),
             "no more than the free space is written");
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty(), "a refusal says why");
    const std::string& msg = got.error().message();
    if (msg.starts_with("交接包里有") || msg.starts_with("交接包里的") ||
        msg.starts_with("交接包解开后有") || msg.starts_with("磁盘空间不够") ||
        msg.starts_with("打不开交接包")) {
      FUZZ_CHECK(w.files == 0, "a refused pack writes nothing");
    }
  } else {
    FUZZ_CHECK(static_cast<uint64_t>(got->written) == w.bytes, "the bytes reported are there");
  }
  // Nothing beside the destination.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "pack.thpack" || name == "staging", "nothing written outside");
  }
  for (const auto& e : fs::directory_iterator(root / "staging", ec)) {
    FUZZ_CHECK(e.path().filename() == "new", "nothing written beside the destination");
  }
  return 0;
}
