// The checked extraction of a world backup: every entry name is checked before anything
// is written, only entries inside the world folders are written, nothing lands outside
// the destination.
//
// Invariants: an entry that leaves the destination, an absolute name, a link, a size the
// data cannot hold or too little space refuses the whole archive with nothing written
// ("\\" separates folders only in archives made on DOS or Windows); otherwise every file
// written lies inside a world folder of the destination, is a plain file, the count
// reported covers them and their bytes fit the free space given; nothing outside the
// destination changes.
#include <fuzzer/FuzzedDataProvider.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "inst/backup.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWorlds = {"world", "world_nether", "world_the_end"};

// Names that matter to the checks; made-up names come on top.
const std::vector<std::string> kNames = {
    "world/level.dat",
    "world/region/r.0.0.mca",
    "world_nether/DIM-1/region/r.0.0.mca",
    "world_the_end/a",
    "world/",
    "world",
    "instance.json",
    "server.properties",
    "../escape",
    "/absolute",
    "world/../../escape",
    "world\\..\\..\\escape",
    "world/./a/../b",
    "world//double",
    "C:\\escape",
    "world\\region\\r.1.1.mca",
    "world/..",
    "worldx/a",
    "world/x",
    "world/x\\y",
    "\\escape",
};

// The extraction's files, and whether any lies outside the world folders.
struct WorldWalk : th::fuzz::Walk {
  bool outside_world = false;
};

WorldWalk WalkDest(const fs::path& dest) {
  WorldWalk w;
  static_cast<th::fuzz::Walk&>(w) = th::fuzz::WalkTree(dest, [&](const fs::path& rel) {
    std::string first = rel.empty() ? std::string() : rel.begin()->string();
    bool in_world = false;
    for (const auto& world : kWorlds) in_world = in_world || first == world;
    if (!in_world) w.outside_world = true;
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
  const fs::path zip = root / "backup.zip";
  std::error_code ec;
  fs::remove_all(root / "staging", ec);

  inst::UnzipLimits limits;
  limits.free_bytes = in.ConsumeIntegralInRange<uint64_t>(0, 1 << 20);
  bool hostile = false;  // a link entry or an absolute name is in the archive
  if (in.ConsumeBool()) {
    const bool dos = in.ConsumeBool();  // made on MS-DOS: "\\" separates folders
    const std::vector<ZipEntry> entries = ConsumeEntries(in, kNames, 6);
    for (const std::string& name : WriteZip(zip, entries, dos ? ZIP_OPSYS_DOS : ZIP_OPSYS_UNIX)) {
      // The last entry of a name is the one written.
      auto last = std::find_if(entries.rbegin(), entries.rend(),
                               [&](const ZipEntry& e) { return e.name == name; });
      hostile =
          hostile || last->link || name.starts_with('/') ||
          (dos && !last->link && name.starts_with('\\')) ||
          (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])));
    }
  } else {
    WriteScratch("backup.zip", in.ConsumeRemainingBytesAsString());
  }

  Result<inst::UnzipCount> got = inst::unzipTo(zip, dest, kWorlds, limits);
  WorldWalk w = WalkDest(dest);
  if (hostile) FUZZ_CHECK(!got.ok(), "links and absolute names are refused");
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty(), "a refusal says why");
    // Names, links, sizes and space are all checked before the first write.
    if (got.error().message().starts_with("备份内含") ||
        got.error().message().find("大小记录不可信") != std::string::npos ||
        got.error().message().starts_with("磁盘空间不足")) {
      FUZZ_CHECK(w.files == 0, "a refused archive writes nothing");
    }
  } else {
    FUZZ_CHECK(got->written >= w.files, "the count covers the files written");
    FUZZ_CHECK(got->written == 0 || w.files > 0, "files reported are there");
    FUZZ_CHECK(w.bytes <= *limits.free_bytes, "no more than the free space is written");
  }
  FUZZ_CHECK(!w.outside_world, "only world folders are written");
  FUZZ_CHECK(!w.not_plain, "only plain files are written");
  // Nothing beside the destination: the scratch folder holds the archive and staging/.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "backup.zip" || name == "staging", "nothing written outside");
  }
  for (const auto& e : fs::directory_iterator(root / "staging", ec)) {
    FUZZ_CHECK(e.path().filename() == "new", "nothing written beside the destination");
  }
  return 0;
}
