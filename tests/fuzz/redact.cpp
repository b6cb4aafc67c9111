// The redactor's text masking and its JSON walk.
//
// Invariants: nothing any input holds can stop it; a stored secret never survives in
// the output; valid UTF-8 stays valid UTF-8; masking JSON keeps it JSON (the output of
// JSON decodes again) and keeps its object keys.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "assistant/redact.h"
#include "fuzz_check.h"
#include "ops/raw_json.h"
#include "util/text.h"

namespace th::fuzz {
namespace {

constexpr char kSecret[] = "Zq9Zq9Zq9";

const assistant::Redactor& Sample() {
  static const assistant::Redactor* r = [] {
    auto* r = new assistant::Redactor();
    r->Base = R"(C:\Users\fz\Tarnhold)";
    r->Home = R"(C:\Users\fz)";
    r->Computer = "FUZZBOX";
    r->IPs = {"203.0.113.7", "2001:db8::7"};
    r->Secrets = [] { return std::vector<std::string>{kSecret, "short"}; };
    return r;
  }();
  return *r;
}

void Keys(const ops::RawValue& v, std::vector<std::string>* out) {
  for (const auto& item : v.items) Keys(item, out);
  for (const auto& [name, member] : v.members) {
    out->push_back(name);
    Keys(member, out);
  }
}

}  // namespace
}  // namespace th::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  if (size > 1 << 16) return 0;
  std::string_view text = fuzz::AsText(data, size);
  const assistant::Redactor& r = fuzz::Sample();
  std::string out = r.Text(text);
  FUZZ_CHECK(out.find(fuzz::kSecret) == std::string::npos, "a stored secret survived");
  if (util::ValidUTF8(text)) FUZZ_CHECK(util::ValidUTF8(out), "masking broke UTF-8");
  (void)r.privateIP(text);

  ops::RawValue v;
  ops::RawParseError err;
  if (ops::ParseRaw(text, &v, &err)) {
    ops::RawValue masked = r.Value(v);
    std::vector<std::string> before, after;
    fuzz::Keys(v, &before);
    fuzz::Keys(masked, &after);
    FUZZ_CHECK(before == after, "masking changed object keys");
    std::string encoded = ops::EncodeRaw(masked);
    ops::RawValue again;
    FUZZ_CHECK(ops::ParseRaw(encoded, &again, &err), "masked JSON does not decode");
  }
  return 0;
}
