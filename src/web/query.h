// Arguments read from the URL query and path values of a request: the query readers of
// the feature routes and the integer parsers of their limit, offset and port values.
// Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"
#include "util/text.h"

namespace th::web {

class Exchange;

using util::ParseDecimal;

// For each key in order, the first query value of that key as a string when it is
// non-empty; keys with an empty or missing value are left out.
OrderedJson queryMap(const Exchange& ex, const std::vector<std::string_view>& keys);

// {"inst": path value name}, then for each key in order its first non-empty query
// value: "full" and "detail" as the boolean (exactly "1" or "true"), "lines" and
// "start" as an integer when they are one (else the text), every other key as text.
OrderedJson typedQueryArgs(const Exchange& ex, const std::vector<std::string_view>& keys);

// The query value `key` added to `args` as an integer when non-empty; fails with code 400
// and `message` when it is not an integer. (The game-chat log's "limit", the mod-cart
// search's "offset".)
Status AddIntQuery(const Exchange& ex, std::string_view key, std::string_view message,
                   OrderedJson* args);

// The path value "port" of GET /api/ports/{port}; 400 "端口不对" when it is not an
// integer.
Result<int64_t> PortValue(const Exchange& ex);

}  // namespace th::web
