// Reading and writing JSON text without building a document.
//
// Provider replies are read leniently (member names matched without regard to ASCII
// case, unknown members ignored) and parts of them are kept byte for byte (content
// blocks, tool arguments) to be sent back later. A reader over spans of the original
// text does both without copying, never recurses (deep nesting cannot exhaust the
// stack) and allocates little, which matters for a stream of many small chunks.
//
// Everything here but Valid() assumes that its input is one valid JSON value, as
// checked by Valid(); on other input the results are unspecified but memory-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace th::ai::rawjson {

// Nesting deeper than this is not accepted as JSON.
inline constexpr size_t kMaxDepth = 1000;

// Whether `text` (surrounding white space allowed) is exactly one JSON value nested at
// most kMaxDepth deep.
bool Valid(std::string_view text);

// `text` without leading and trailing JSON white space.
std::string_view Trim(std::string_view text);

// The byte length of the value at the start of `text` (no leading white space).
size_t ValueLength(std::string_view text);

bool IsObject(std::string_view v);
bool IsArray(std::string_view v);
bool IsString(std::string_view v);
bool IsNull(std::string_view v);  // also true for an absent (empty) value

// Decodes a string value; false when `v` is not a string. Invalid escapes or lone
// surrogates become U+FFFD.
bool DecodeString(std::string_view v, std::string* out);

// An object value's members in order (raw key text without quotes, raw value).
class Object {
 public:
  Object() = default;
  // `v` must be an object value (IsObject); anything else gives an empty object.
  explicit Object(std::string_view v);

  // The raw value of member `name` (ASCII letter case ignored; when several members
  // match, the last one); empty when absent.
  std::string_view Get(std::string_view name) const;
  // The raw value of the last member named exactly `name`; empty when absent.
  std::string_view GetExact(std::string_view name) const;
  const std::vector<std::pair<std::string_view, std::string_view>>& members() const& {
    return members_;
  }
  // On a temporary the list is handed over, so `for (... : Object(v).members())` is safe.
  std::vector<std::pair<std::string_view, std::string_view>> members() && {
    return std::move(members_);
  }

 private:
  std::vector<std::pair<std::string_view, std::string_view>> members_;
};

// An array value's elements; empty for anything that is not an array.
std::vector<std::string_view> Elements(std::string_view v);

// Lenient typed reads of one member value. Absent or null members leave `out`
// unchanged and succeed; a value of another type fails (the whole record then does
// not read, as a strictly typed reader would decide).
bool ReadString(std::string_view v, std::string* out);
bool ReadInt(std::string_view v, int64_t* out);
bool ReadBool(std::string_view v, bool* out);

// Compact form of JSON text (insignificant white space removed, everything else byte
// for byte); the text unchanged when it is not valid JSON.
std::string compactJSON(std::string_view text);

// `s` as a JSON string literal, without HTML escaping; invalid UTF-8 becomes U+FFFD.
std::string Quote(std::string_view s);
void AppendQuoted(std::string* out, std::string_view s);

}  // namespace th::ai::rawjson
