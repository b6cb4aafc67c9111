// The reply envelope: how every JSON reply under /api/ is written.
//
// Success: {"ok":true,"data":<result>} with status 200; failure: {"ok":false,"error":
// <message>} plus "hint" when the error offers a non-empty one, with the given status.
// Both carry "Content-Type: application/json; charset=utf-8" and end in a line feed.
// Stateless; any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/json.h"

namespace th::web {

struct Response;

// The success envelope; a null result is written as "data":null.
void writeJSON(Response& res, const OrderedJson& result);
// The same with the result given as JSON text already encoded (kept byte for byte).
void writeRawJSON(Response& res, std::string_view encoded_result);
// The same with a shared text, sent as it is without a copy. REQUIRES: text != nullptr.
void writeRawJSON(Response& res, std::shared_ptr<const std::string> encoded_result);
// The failure envelope with that status.
void writeErr(Response& res, int status, const th::Error& err);
// The failure envelope with the error's own status (its first code, 400 without one).
void writeErrCoded(Response& res, const th::Error& err);

}  // namespace th::web
