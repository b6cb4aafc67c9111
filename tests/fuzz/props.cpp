// The server.properties line editor (read, change one key, write) and the full reader
// that answers what the game sees.
//
// Invariants: writing and reading again gives the same key/value pairs in the same
// order; a value set through the editor reads back as set and leaves every other key as
// it was; a value forced into a file is the value the full reader sees.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "inst/props.h"
#include "util/text.h"

namespace {

using th::inst::KV;

// Values the editor's line format holds unchanged: all valid UTF-8 (anything else
// reads as U+FFFD).
bool Representable(std::string_view v) { return th::util::ValidUTF8(v); }

void CheckSamePairs(const std::vector<KV>& a, const std::vector<KV>& b, const char* what) {
  FUZZ_CHECK(a.size() == b.size(), what);
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(a[i].key == b[i].key, what);
    if (Representable(a[i].value)) FUZZ_CHECK(a[i].value == b[i].value, what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(24);
  const std::string value = in.ConsumeRandomLengthString(48);
  const bool force = in.ConsumeBool();
  const std::string file = in.ConsumeRemainingBytesAsString();

  inst::Props p = inst::ParseProps(file);
  const std::vector<KV> pairs = p.Pairs();
  CheckSamePairs(pairs, inst::ParseProps(p.Text()).Pairs(), "write then read keeps the pairs");
  (void)inst::JavaProps(file);

  std::vector<std::optional<std::string>> before;
  for (const KV& kv : pairs) before.push_back(p.Get(kv.key));

  if (p.Set(key, value).ok()) {
    inst::Props q = inst::ParseProps(p.Text());
    if (Representable(value)) FUZZ_CHECK(q.Get(key) == value, "a set value reads back");
    // The encoding is decided for the whole file: when the edit removed its only bytes
    // that are not UTF-8, the untouched lines (kept byte for byte) read as UTF-8 now.
    const bool same_encoding = util::ValidUTF8(file) == util::ValidUTF8(p.Text());
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (!same_encoding) break;
      if (pairs[i].key == key || !before[i] || !Representable(*before[i])) continue;
      FUZZ_CHECK(q.Get(pairs[i].key) == before[i], "other keys keep their values");
    }
    const bool had = std::any_of(pairs.begin(), pairs.end(),
                                 [&](const KV& kv) { return kv.key == key; });
    if (same_encoding) {
      FUZZ_CHECK(q.Pairs().size() == pairs.size() + (had ? 0 : 1),
                 "a line is added only for a new key");
    }
  }

  if (force) {
    auto path = WriteScratch("server.properties", file);
    if (inst::ForceProp(path, key, value).ok() && Representable(value)) {
      auto seen = inst::javaPropsOf(path);
      FUZZ_CHECK(seen.has_value(), "the forced file reads");
      auto it = seen->find(key);
      FUZZ_CHECK(it != seen->end() && it->second == value, "the game sees the forced value");
    }
  }
  return 0;
}
