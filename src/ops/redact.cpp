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

RawValue Redact(const RawValue& v) {
  if (v.kind == RawValue::Kind::kArray) {
    RawValue out = v;
    for (auto& item : out.items) item = Redact(item);
    return out;
  }
  if (!v.is_object()) return v;
  // Settings passed as a list of {"key": ..., "value": ...} pairs: the value is masked
  // when the pair's key names a secret.
  const RawValue* key = v.Find("key");
  bool pair = key != nullptr && key->is_string() && v.Find("value") != nullptr;
  RawValue out = v;
  for (auto& [name, member] : out.members) {
    if (pair && name == "key") continue;
    if (pair && name == "value") {
      member = LooksSecret(key->text) ? Mask(member) : Redact(member);
    } else if (LooksSecret(name)) {
      member = Mask(member);
    } else {
      member = Redact(member);
    }
  }
  return out;
}

}  // namespace th::ops
