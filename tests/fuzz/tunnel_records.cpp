// The tunnel records of tunnels.json.
//
// Invariants: any JSON text reads without stopping the program; every record that reads
// is written back and reads again as the same record.
#include <string>

#include "fuzz_check.h"
#include "tunnel/tunnel.h"
#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  auto doc = util::ParseJSON(fuzz::AsText(data, size));
  if (!doc) return 0;
  std::vector<Json> items;
  if (doc->is_array()) {
    items.assign(doc->begin(), doc->end());
  } else {
    items.push_back(*doc);
  }
  for (const Json& item : items) {
    auto t = tunnel::TunnelFromJson(item);
    if (!t) continue;
    auto written = util::ParseJSON(util::Dump(tunnel::ToJson(*t)));
    FUZZ_CHECK(written.ok(), "a written record is JSON");
    auto again = tunnel::TunnelFromJson(*written);
    FUZZ_CHECK(again.ok(), "a written record reads");
    FUZZ_CHECK(util::Dump(tunnel::ToJson(*again)) == util::Dump(tunnel::ToJson(*t)),
               "a written record reads as itself");
  }
  return 0;
}
