/*
 * Turns raw argument text into the canonical argument string. ReadArgs parses the text as one
 * object, and StripMembers drops named members regardless of ASCII case. Normalize runs those two
 * steps, validates the result against the schema and re-encodes it. SetArg rewrites a single
 * member of an encoded argument string.
 */
#include "ops/normalize.h"

#include "ops/error.h"
#include "util/text.h"

namespace th::ops {

Result<RawValue> ReadArgs(std::string_view text) {
  // Checked before parsing, so blank text is never a parse error.
  if (util::TrimSpace(text).empty()) return RawValue::Object();
  RawValue v;
  RawParseError err;
  if (!ParseRaw(text, &v, &err)) {
    switch (err.kind) {
      case RawParseError::Kind::kTrailing:
        return Errorf(400, "参数不是合法的 JSON：对象后面还有多余内容");
      case RawParseError::Kind::kTooDeep:
        return Errorf(400, "JSON 嵌套太深");
      default:
        return Errorf(400, "参数不是合法的 JSON：{}", err.message);
    }
  }
  // A literal null counts as no arguments; any other non-object, such as [] or 3, is refused.
  if (v.is_null()) return RawValue::Object();
  if (!v.is_object()) return Errorf(400, "参数应为 JSON 对象");
  return v;
}

void StripMembers(RawValue* object, const std::vector<std::string>& names) {
  // Example: with names {"schedule"}, members named "Schedule" and "SCHEDULE" are both removed.
  std::erase_if(object->members, [&](const auto& m) {
    for (const auto& n : names) {
      if (util::EqualFoldASCII(m.first, n)) return true;
    }
    return false;
  });
}

Result<std::string> Normalize(std::string_view text, const Schema* schema,
                              const std::vector<std::string>& strip) {
  Result<RawValue> v = ReadArgs(text);
  if (!v) return v.error();
  if (!strip.empty()) StripMembers(&*v, strip);
  // Validation sees the stripped object, so a removed member counts as absent; the schema's
  // message is kept and given code 400.
  if (schema != nullptr) {
    if (Status s = Validate(*schema, "", *v); !s) return Wrap(400, s.error());
  }
  return EncodeRaw(*v);
}

std::string SetArg(std::string_view args, const std::string& name, RawValue value) {
  RawValue obj;
  // Parse errors are not reported here: unreadable or non-object text is replaced by an empty
  // object, and its content is lost.
  if (!ParseRaw(args, &obj, nullptr) || !obj.is_object()) obj = RawValue::Object();
  obj.Set(name, std::move(value));
  return EncodeRaw(obj);
}

}  // namespace th::ops
