// Argument normalisation: read, strip the members the caller may not set, validate,
// re-encode; and SetArg, which puts one member into an argument text.
//
// Invariants: a refusal is a 400 with a message; a normalised text normalises to itself
// (under the same schema and strip list) and keeps none of the stripped members; a
// member set by SetArg reads back as set, and the other members stay as they were.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ops/error.h"
#include "ops/normalize.h"
#include "ops_schemas.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  FuzzedDataProvider in(data, size);
  const auto& schemas = OpsSchemas();
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, schemas.size());
  const ops::Schema* schema = pick < schemas.size() ? &schemas[pick] : nullptr;
  std::vector<std::string> strip;
  for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) {
    strip.push_back(in.ConsumeRandomLengthString(12));
  }
  const std::string set_name = in.ConsumeRandomLengthString(12);
  const std::string set_value = in.ConsumeRandomLengthString(24);
  const std::string text = in.ConsumeRemainingBytesAsString();

  Result<std::string> out = ops::Normalize(text, schema, strip);
  if (!out) {
    FUZZ_CHECK(ops::CodeOf(out.error()) == 400, "a refusal is a 400");
    FUZZ_CHECK(!out.error().message().empty(), "a refusal says why");
  } else {
    Result<std::string> again = ops::Normalize(*out, schema, strip);
    FUZZ_CHECK(again.ok(), "a normalised text is accepted again");
    FUZZ_CHECK(*again == *out, "normalising is idempotent");
    Result<ops::RawValue> v = ops::ReadArgs(*out);
    FUZZ_CHECK(v.ok() && v->is_object(), "the result is an object");
    for (const auto& [name, member] : v->members) {
      for (const auto& s : strip) {
        FUZZ_CHECK(!util::EqualFoldASCII(name, s), "a stripped member is gone");
      }
    }
  }
  // Without a schema, every text ReadArgs accepts normalises.
  if (ops::ReadArgs(text).ok()) {
    FUZZ_CHECK(ops::Normalize(text, nullptr).ok(), "a readable text normalises");
  }

  const std::string set = ops::SetArg(text, set_name, ops::RawValue::String(set_value));
  // Callers pass names of their own; a name that is not UTF-8 is written with U+FFFD.
  if (!util::ValidUTF8(set_name)) return 0;
  Result<ops::RawValue> after = ops::ReadArgs(set);
  FUZZ_CHECK(after.ok() && after->is_object(), "SetArg gives an object");
  const ops::RawValue* member = after->Find(set_name);
  FUZZ_CHECK(member != nullptr && member->is_string(), "the member set is there");
  if (util::ValidUTF8(set_value)) FUZZ_CHECK(member->text == set_value, "its value as set");
  ops::RawValue before;
  if (ops::ParseRaw(text, &before, nullptr) && before.is_object()) {
    FUZZ_CHECK(after->members.size() == before.members.size() + (before.Find(set_name) ? 0 : 1),
               "no member lost or added");
    for (const auto& [name, value] : before.members) {
      if (name == set_name) continue;
      const ops::RawValue* kept = after->Find(name);
      FUZZ_CHECK(kept != nullptr, "other members stay");
      FUZZ_CHECK(ops::EncodeRaw(*kept) == ops::EncodeRaw(value), "other members unchanged");
    }
  }
  return 0;
}
