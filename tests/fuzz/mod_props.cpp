// The properties editor of mod configuration files, and the companion file read from it.
//
// Invariants: writing a document and reading it again gives the same lines, mark and
// line-end style; a key set reads back with its value (also after writing and reading
// again), a key deleted is gone, and every other key keeps its value; the companion
// configuration reads from any document without failing.
#include <fuzzer/FuzzedDataProvider.h>

#include <map>
#include <optional>
#include <string>

#include "bridge/props.h"
#include "companion/config.h"
#include "fuzz_check.h"

namespace {

using namespace th;

// Keys the editor writes unchanged and reads back: no escapes, separators or comments.
bool PlainKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'))
      return false;
  }
  return true;
}

std::map<std::string, std::optional<std::string>> Values(const bridge::Props& p) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& k : p.Keys()) out[k] = p.Get(k);
  return out;
}

void CheckOthers(const std::map<std::string, std::optional<std::string>>& before,
                 const bridge::Props& after, const std::string& changed) {
  for (const auto& [k, v] : before) {
    if (k != changed) FUZZ_CHECK(after.Get(k) == v, "other keys keep their values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string key = in.ConsumeRandomLengthString(24);
  const std::string value = in.ConsumeRandomLengthString(48);
  const bool remove = in.ConsumeBool();
  const std::string file = in.ConsumeRemainingBytesAsString();

  bridge::Props p = bridge::ParseProps(file);
  bridge::Props again = bridge::ParseProps(p.Bytes());
  FUZZ_CHECK(again.lines == p.lines && again.bom == p.bom, "write then read keeps the lines");
  FUZZ_CHECK(again.crlf == (p.crlf && !p.lines.empty()), "write then read keeps the line ends");

  companion::Config c = companion::configFrom(p, true);
  (void)c.Problem();
  (void)util::Dump(companion::ToJson(c));
  FUZZ_CHECK(c.Zones.size() <= companion::kMaxZones, "zones are bounded");

  if (!PlainKey(key)) return 0;
  const auto before = Values(p);
  if (remove) {
    p.Delete(key);
    FUZZ_CHECK(!p.Get(key), "a deleted key is gone");
  } else {
    p.Set(key, value);
    FUZZ_CHECK(p.Get(key) == value, "a set value reads back");
    FUZZ_CHECK(!p.Set(key, value), "setting the same value again changes nothing");
  }
  bridge::Props written = bridge::ParseProps(p.Bytes());
  FUZZ_CHECK(written.Get(key) == p.Get(key), "the change survives writing");
  CheckOthers(before, written, key);
  return 0;
}
