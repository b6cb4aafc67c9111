#include "ops/oplog.h"
#include "util/text.h"

namespace th::ops {
namespace {

RawValue Mask(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::kNull:
    case RawValue::Kind::kBool:
      return v;
    case RawValue::Kind::kString:
      if (v.text.empty()) return v;
      break;
    default:
      break;
  }
  return RawValue::String("***");
}

}  // namespace

bool LooksSecret(std::string_view name) {
  std::string n = util::ToLowerASCII(name);
  for (std::string_view word : {"password", "passwd", "secret", "token", "credential", "webhook"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  return n.ends_with("key");
}

void RedactInPlace(RawValue* v) {
  if (v->kind == RawValue::Kind::kArray) {
    for (auto& item : v->items) RedactInPlace(&item);
    return;
  }
  if (!v->is_object()) return;
  // Settings passed as a list of {"key": ..., "value": ...} pairs: the value is masked
  // when the pair's key names a secret. The key member itself is never changed, so the
  // pointer stays good while the other members are masked.
  const RawValue* key = v->Find("key");
  bool pair = key != nullptr && key->is_string() && v->Find("value") != nullptr;
  for (auto& [name, member] : v->members) {
    if (pair && name == "key") continue;
    if (pair && name == "value") {
      if (LooksSecret(key->text)) {
        member = Mask(member);
      } else {
        RedactInPlace(&member);
      }
    } else if (LooksSecret(name)) {
      member = Mask(member);
    } else {
      RedactInPlace(&member);
    }
  }
}

RawValue Redact(const RawValue& v) {
  RawValue out = v;
  RedactInPlace(&out);
  return out;
}

}  // namespace th::ops
