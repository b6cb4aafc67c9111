// RawValue: a decoded JSON value that keeps every number as the text it was written in.
//
// Operation arguments must reach operations, proposals and the operation log with their
// numbers exactly as the caller wrote them ("1.50" stays "1.50", "-0" stays "-0", integers
// beyond 64 bits keep all their digits). ParseRaw reads one JSON document into this tree
// and EncodeRaw writes it back compact, with the members of every object in ascending
// byte order of their names and "<", ">", "&" left as they are.
//
// Plain values; safe to use from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace th::ops {

struct RawValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // The number's text as written, or the string's decoded content.
  std::string text;
  std::vector<RawValue> items;
  // Object members sorted by name, one per name (a repeated name keeps its last value).
  std::vector<std::pair<std::string, RawValue>> members;

  // Declared, not implied: clang with libstdc++ cannot make the implicit constructor
  // while it instantiates the member pair of this still incomplete type.
  RawValue() = default;

  static RawValue Object() {
    RawValue v;
    v.kind = Kind::kObject;
    return v;
  }
  static RawValue String(std::string s) {
    RawValue v;
    v.kind = Kind::kString;
    v.text = std::move(s);
    return v;
  }
  static RawValue Bool(bool b) {
    RawValue v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_string() const { return kind == Kind::kString; }

  // The member of that exact name, or nullptr.
  const RawValue* Find(std::string_view name) const;
  // Sets (or replaces) a member, keeping the members sorted.
  void Set(std::string name, RawValue value);
  // Removes a member; true when there was one.
  bool Erase(std::string_view name);
};

// The most levels of arrays and objects a document may nest. The reader refuses deeper
// documents while it reads, so every tree it makes can be copied, encoded, masked and
// destroyed by plain recursion.
inline constexpr int kMaxJSONDepth = 64;

// Why ParseRaw failed: the reader's message and what kind of fault it was.
struct RawParseError {
  enum class Kind {
    kSyntax,         // not JSON; `message` is the reader's text
    kTrailing,       // a complete value was followed by more than white space
    kTooDeep,        // arrays and objects nested deeper than allowed
    kBadUTF8,        // the text is not valid UTF-8
    kTooManyValues,  // more values in the whole document than allowed
    kTooManyItems,   // more items in the root array than allowed
  };
  Kind kind = Kind::kSyntax;
  std::string message;
};

// Reads exactly one JSON value from `text`, white space around it allowed. The whole
// text must be valid UTF-8, and arrays and objects may nest at most `max_depth` levels.
// Any bytes are safe to pass: every fault is reported, nothing throws.
bool ParseRaw(std::string_view text, RawValue* out, RawParseError* err,
              int max_depth = kMaxJSONDepth);

// Bounds on what one document may make. A tree takes far more memory per value than the
// text takes ("0," is two bytes, its value near a hundred), so a reader of outside text
// bounds the values to keep the tree within a small multiple of the text.
struct RawLimits {
  int max_depth = kMaxJSONDepth;
  // Every null, boolean, number, string, array and object counts one.
  size_t max_values = SIZE_MAX;
  // The most items an array at the root may hold (a batch of messages).
  size_t max_root_items = SIZE_MAX;
};

// ParseRaw within `limits`: reading stops at the first value past them.
bool ParseRaw(std::string_view text, RawValue* out, RawParseError* err, const RawLimits& limits);

// Compact JSON, object members in ascending order of name, numbers as written, no
// escaping of "<", ">" and "&", no line end.
std::string EncodeRaw(const RawValue& v);

// A JSON string literal (quotes included) in the same style as EncodeRaw.
std::string QuoteJSON(std::string_view s);

// The value as a document for replies: objects, lists, strings, booleans and the numbers
// whose text a double reproduces exactly become plain values; every other number (1.50,
// -0, integers past 64 bits) becomes a raw leaf that util::Dump writes as written.
nlohmann::ordered_json ToJSON(const RawValue& v);

}  // namespace th::ops
