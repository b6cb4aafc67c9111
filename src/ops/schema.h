// Schema: the argument description of an operation, a small subset of JSON Schema.
//
// One record does two jobs: Validate checks each call's decoded arguments before the
// operation runs, and AI callers are shown the schema (encoded by ToJSON) as the input
// description of the operation's tool. Schemas are built once at start-up with the
// builders below, compiled when their operation is registered (patterns become
// "^(?:p)$" RE2 expressions, so the whole text must match) and never changed afterwards;
// member and item schemas are shared between copies. Safe to read from any thread after
// registration.
//
//   Object({{"inst", String("实例名称").Len(1, 100)},
//           {"port", Integer("端口").Range(1, 65535)}},
//          {"inst"})
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/raw_json.h"
#include "util/json.h"
#include "util/result.h"

namespace re2 {
class RE2;
}

namespace th::ops {

struct Schema;
using Properties = std::map<std::string, Schema>;

struct Schema {
  std::string Type;  // "object", "string", "integer", "number", "boolean", "array"; else any
  std::string Description;
  ops::Properties Properties;
  std::vector<std::string> Required;
  std::shared_ptr<Schema> Items;
  std::vector<std::string> Enum;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<int> MinLength;
  std::optional<int> MaxLength;
  std::optional<int> MaxItems;
  std::string Pattern;
  // Made from Pattern by Compile; never written.
  std::shared_ptr<const re2::RE2> compiled;

  // Chained bound setters.
  Schema& OneOf(std::vector<std::string> values) &;
  Schema&& OneOf(std::vector<std::string> values) &&;
  Schema& Range(double lower, double upper) &;
  Schema&& Range(double lower, double upper) &&;
  Schema& Len(int least, int most) &;
  Schema&& Len(int least, int most) &&;
  // The most elements of a list (it does not bound a string's length; Len does).
  Schema& MaxLen(int most) &;
  Schema&& MaxLen(int most) &&;
  Schema& Match(std::string pattern) &;
  Schema&& Match(std::string pattern) &&;
};

Schema Object(ops::Properties props, std::vector<std::string> required = {});
Schema String(std::string description);
Schema Integer(std::string description);
Schema Number(std::string description);
Schema Boolean(std::string description);
Schema Array(std::string description, Schema items);

// Compiles every pattern of the schema, its members and its items that has no compiled
// form yet. Fails with the expression's error when a pattern does not compile.
Status Compile(Schema* s);

// Checks one decoded value; the first violation is returned as an error with its
// Chinese message (no code). `path` names the value ("" for the arguments).
Status Validate(const Schema& s, std::string_view path, const RawValue& v);

// The JSON form: fields in declaration order, empty ones left out, members sorted.
OrderedJson ToJSON(const Schema& s);

// The type names used in messages ("object" → "对象", ...); "" for other types.
std::string_view TypeName(std::string_view type);

}  // namespace th::ops
