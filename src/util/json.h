// JSON conventions of the project, over nlohmann-json.
//
// - Settings and state files are written indented by two spaces (DumpIndented).
// - Where a file format lists keys in order, build the document as OrderedJson.
// - Where a format asks for it, '<', '>' and '&' are written as \u003c, \u003e, \u0026
//   (EscapeHTML), as the program's earlier files were.
// - Invalid UTF-8 in strings is written as U+FFFD instead of failing.
// - A value that must reach its reader exactly as it was written (a number such as 1.50)
//   is held as a raw leaf (RawJSON) that Dump writes unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace th

namespace th::util {

// indent < 0: compact.
std::string Dump(const Json& j, int indent = -1);
std::string Dump(const OrderedJson& j, int indent = -1);
// Compact, like Dump, but a string that is not valid UTF-8 is an error instead of being
// mended: for text that must reach its reader unchanged.
Result<std::string> DumpStrict(const OrderedJson& j);

// Appends `s` as a JSON string, byte for byte as Dump writes a string (bytes that are not
// UTF-8 replaced), for text written without a JSON tree.
void AppendJSONString(std::string* out, std::string_view s);

// A leaf that Dump and DumpStrict write as `encoded`, which must be one complete JSON
// value. Held as a binary value of its own subtype; nothing else in the program makes
// binary values.
OrderedJson RawJSON(std::string_view encoded);
bool IsRawJSON(const OrderedJson& j);
inline std::string DumpIndented(const OrderedJson& j) { return Dump(j, 2); }

// Replaces '<', '>' and '&' in encoded JSON text by their \u escapes. Safe on any
// encoded document: these characters only occur inside strings.
std::string EscapeHTML(std::string_view encoded);

// Parses JSON text; the error carries the parser's message.
Result<Json> ParseJSON(std::string_view text);
// The same for text from outside: arrays and objects nested deeper than `max_depth`
// are refused ("JSON 嵌套太深") before parsing, so that every value made can be copied,
// encoded and destroyed by plain recursion.
Result<Json> ParseJSON(std::string_view text, int max_depth);
Result<OrderedJson> ParseOrderedJSON(std::string_view text, int max_depth);
// Whether arrays and objects in `text` nest at most `max` levels (strings skipped; the
// text need not be valid JSON).
bool JSONDepthWithin(std::string_view text, int max);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);

// Drops a leading UTF-8 byte-order mark.
std::string_view StripBOM(std::string_view text);

}  // namespace th::util
