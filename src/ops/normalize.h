// Reading and re-encoding operation arguments.
//
// Every call's argument text is read once (numbers kept as written), checked, and
// encoded again as one compact JSON object with members in ascending order of name.
// That text is what Run, Preview, proposals and operation-log records receive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ops/raw_json.h"
#include "ops/schema.h"
#include "util/result.h"

namespace th::ops {

// Reads the argument text as one JSON object. White space only, or null, is the empty
// object. Errors (code 400): "参数不是合法的 JSON：<reason>", "参数不是合法的 JSON：对象后面还有
// 多余内容", "参数应为 JSON 对象".
Result<RawValue> ReadArgs(std::string_view text);

// Removes the members named in `names`, whatever their letter case.
void StripMembers(RawValue* object, const std::vector<std::string>& names);

// Reads the arguments, removes the members named in `strip` (whatever their letter case),
// validates against `schema` when given (the violation message, code 400) and
// re-encodes them.
Result<std::string> Normalize(std::string_view text, const Schema* schema,
                              const std::vector<std::string>& strip = {});

// The arguments with one member set; arguments that are empty or not an object start
// from an empty object.
std::string SetArg(std::string_view args, const std::string& name, RawValue value);

}  // namespace th::ops
