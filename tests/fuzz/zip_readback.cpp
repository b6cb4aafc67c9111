// The read-back check of a written backup zip: its records are read from an archive that
// libzip wrote (then perhaps damaged) or from raw bytes, against a list of entries that
// matches the archive or was changed.
//
// Invariants: the check never reads outside the file nor crashes, whatever the bytes; an
// archive libzip wrote passes against its own entries; an archive that passes (after any
// mending) opens in libzip with exactly the entries given, in order, with their sizes and
// CRCs.
#include <fuzzer/FuzzedDataProvider.h>
#include <zip.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "util/files.h"
#include "zip/readback.h"
#include "zip_builder.h"

namespace {

namespace fs = std::filesystem;
using th::zip::WrittenEntry;

const std::vector<std::string> kNames = {"world/level.dat", "world/region/r.0.0.mca",
                                         "world_nether/DIM-1/a", "world/"};

// The entries of the archive as libzip reads them; false when it cannot open it.
bool Listed(const fs::path& zip, std::vector<WrittenEntry>* out) {
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &err);
  if (!z) return false;
  bool ok = true;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0) && ok; ++i) {
    zip_stat_t st;
    ok = zip_stat_index(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) == 0;
    if (ok) {
      out->push_back({.name = st.name,
                      .size = st.size,
                      .comp_size = st.comp_size,
                      .crc = st.crc,
                      .method = st.comp_method});
    }
  }
  zip_discard(z);
  return ok;
}

bool Same(const WrittenEntry& a, const WrittenEntry& b) {
  return a.name == b.name && a.size == b.size && a.comp_size == b.comp_size && a.crc == b.crc &&
         a.method == b.method;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const fs::path zip = ScratchDir() / "backup.zip";
  std::vector<WrittenEntry> written;
  bool pristine = false;  // the archive as libzip wrote it, with its own entries
  if (in.ConsumeBool()) {
    WriteZip(zip, ConsumeEntries(in, kNames, 4));
    pristine = Listed(zip, &written);
    // Damage: a few bytes changed, the file cut, the list changed.
    std::string bytes = util::ReadFile(zip).value_or("");
    const int changes = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < changes && !bytes.empty(); ++i) {
      bytes[in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1)] = in.ConsumeIntegral<char>();
      pristine = false;
    }
    if (in.ConsumeBool() && !bytes.empty()) {
      bytes.resize(in.ConsumeIntegralInRange<size_t>(0, bytes.size() - 1));
      pristine = false;
    }
    if (!written.empty() && in.ConsumeBool()) {
      WrittenEntry& w = written[in.ConsumeIntegralInRange<size_t>(0, written.size() - 1)];
      w.comp_size = in.ConsumeIntegral<uint32_t>();
      w.size = in.ConsumeIntegral<uint64_t>();
      pristine = false;
    }
    WriteScratch("backup.zip", bytes);
  } else {
    const int n = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) {
      written.push_back(
          {.name = in.PickValueInArray({"a", "world/level.dat", ""}),
           .size = in.ConsumeIntegral<uint64_t>(),
           .comp_size = in.ConsumeIntegralInRange<uint64_t>(0, 64),
           .crc = in.ConsumeIntegral<uint32_t>(),
           .method = in.ConsumeBool() ? uint16_t{ZIP_CM_STORE} : uint16_t{ZIP_CM_DEFLATE}});
    }
    WriteScratch("backup.zip", in.ConsumeRemainingBytesAsString());
  }

  Status checked = th::zip::checkWrittenZip(zip, written);
  if (pristine) FUZZ_CHECK(checked.ok(), "libzip's own archive passes");
  if (!checked) {
    FUZZ_CHECK(checked.error().message().size() > 0, "a failure says why");
    return 0;
  }
  std::vector<WrittenEntry> listed;
  FUZZ_CHECK(Listed(zip, &listed), "an archive that passes opens");
  FUZZ_CHECK(listed.size() == written.size(), "an archive that passes has the entries given");
  for (size_t i = 0; i < listed.size(); ++i) {
    FUZZ_CHECK(Same(listed[i], written[i]), "each entry is as given");
  }
  return 0;
}
