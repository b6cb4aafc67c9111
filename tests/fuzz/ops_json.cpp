// The operation argument readers: the raw reader that keeps numbers as written, its
// encoder, schema validation, and binding into records through the plain JSON reader.
//
// Invariants: an accepted text encodes to a fixed point (read → write → read → write
// gives the same text); validation depends only on the value, not on how it was spelled;
// binding agrees between the text and its encoding; what a schema accepts, binding
// into the matching record accepts too; and a read within bounds refuses exactly the
// texts past them and reads the others alike.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ops/args.h"
#include "ops/raw_json.h"
#include "ops_schemas.h"

namespace th::fuzz {
namespace {

struct Nested {
  int64_t x = 0;
  bool operator==(const Nested&) const = default;
};
void FromArgs(ops::ArgReader& in, Nested* out) { in.Get("x", &out->x); }

// The record that matches the first schema of OpsSchemas().
struct Record {
  std::string inst;
  uint16_t port = 0;
  double ratio = 0;
  std::string mode;
  bool flag = false;
  std::vector<std::string> list;
  Nested nested;
  bool operator==(const Record&) const = default;
};
void FromArgs(ops::ArgReader& in, Record* out) {
  in.Get("inst", &out->inst)
      .Get("port", &out->port)
      .Get("ratio", &out->ratio)
      .Get("mode", &out->mode)
      .Get("flag", &out->flag)
      .Get("list", &out->list)
      .Get("nested", &out->nested);
}

// Every field kind binding knows, for the fields the schemas do not cover.
struct Wide {
  int8_t small = 0;
  uint64_t big = 0;
  std::optional<int> maybe;
  std::map<std::string, int32_t> counts;
  std::vector<Nested> items;
  std::vector<std::vector<double>> grid;
  bool operator==(const Wide&) const = default;
};
void FromArgs(ops::ArgReader& in, Wide* out) {
  in.Get("small", &out->small)
      .Get("big", &out->big)
      .Get("maybe", &out->maybe)
      .Get("counts", &out->counts)
      .Get("items", &out->items)
      .Get("grid", &out->grid);
}

// The values of a tree, itself included.
size_t Values(const ops::RawValue& v) {
  size_t n = 1;
  for (const auto& item : v.items) n += Values(item);
  for (const auto& [name, member] : v.members) n += Values(member);
  return n;
}

template <typename T>
struct Bound {
  bool ok = false;
  T value;
};
template <typename T>
Bound<T> BindText(const std::string& text) {
  Bound<T> b;
  b.ok = ops::Args(text).Bind(&b.value).ok();
  return b;
}

}  // namespace
}  // namespace th::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  const std::string text(AsText(data, size));

  ops::RawValue v;
  ops::RawParseError err;
  const bool read = ops::ParseRaw(text, &v, &err);
  // The plain reader sees the same text; it must refuse or bind, never fail otherwise.
  const auto record = BindText<Record>(text);
  const auto wide = BindText<Wide>(text);
  // Reading within bounds refuses what passes them and reads the rest alike.
  ops::RawValue bounded;
  ops::RawParseError bounded_err;
  const ops::RawLimits limits{.max_values = 8, .max_root_items = 3};
  const bool within = ops::ParseRaw(text, &bounded, &bounded_err, limits);
  if (!read) {
    FUZZ_CHECK(!err.message.empty(), "a refused text says why");
    FUZZ_CHECK(!within, "a bound never makes a refused text readable");
    return 0;
  }
  if (within) {
    FUZZ_CHECK(ops::EncodeRaw(bounded) == ops::EncodeRaw(v), "a bounded read reads alike");
    FUZZ_CHECK(Values(v) <= limits.max_values, "a bounded read keeps its bound");
  } else if (bounded_err.kind == ops::RawParseError::Kind::kTooManyItems) {
    FUZZ_CHECK(v.kind == ops::RawValue::Kind::kArray && v.items.size() > limits.max_root_items,
               "only a long root array has too many items");
  } else {
    // (A repeated name keeps one value in the tree, so the tree may hold fewer.)
    FUZZ_CHECK(bounded_err.kind == ops::RawParseError::Kind::kTooManyValues,
               "a readable text is refused by a bound only");
  }

  const std::string encoded = ops::EncodeRaw(v);
  ops::RawValue again;
  FUZZ_CHECK(ops::ParseRaw(encoded, &again, nullptr), "the encoding reads back");
  FUZZ_CHECK(ops::EncodeRaw(again) == encoded, "the encoding is a fixed point");

  for (const ops::Schema& s : OpsSchemas()) {
    Status first = ops::Validate(s, "", v);
    Status second = ops::Validate(s, "", again);
    FUZZ_CHECK(first.ok() == second.ok(), "validation ignores spelling");
    if (!first.ok()) {
      FUZZ_CHECK(!first.error().message().empty(), "a violation says what");
      FUZZ_CHECK(first.error().message() == second.error().message(), "same violation");
    }
  }

  if (!v.is_object()) return 0;
  // Binding reads the text with the plain reader; the encoding must bind alike.
  const auto record2 = BindText<Record>(encoded);
  const auto wide2 = BindText<Wide>(encoded);
  FUZZ_CHECK(record.ok == record2.ok, "binding agrees on the encoding");
  FUZZ_CHECK(wide.ok == wide2.ok, "binding agrees on the encoding");
  if (record.ok) FUZZ_CHECK(record.value == record2.value, "the same record from both");
  if (wide.ok) FUZZ_CHECK(wide.value == wide2.value, "the same record from both");

  // What the schema lets through, binding takes (when the plain reader reads the text).
  Result<Json> plain = util::ParseJSON(text);
  if (plain && ops::Validate(OpsSchemas()[0], "", v).ok()) {
    FUZZ_CHECK(record.ok, "a valid call binds");
    FUZZ_CHECK(!record.value.inst.empty(), "a required member is bound");
  }
  return 0;
}
