/*
 * Builds and serialises the argument schemas: the free builders set a type and description, and
 * the chained setters add bounds, choices and patterns. Every setter has an lvalue form that
 * changes the schema in place and an rvalue form that calls it and moves *this out, so temporaries
 * such as String("x").Len(1, 100) chain without copies. Compile walks the schema recursively and
 * stores an anchored RE2 for each pattern, ToJSON encodes the tree for tool descriptions, and
 * TypeName supplies the Chinese type names used in validation messages.
 */
#include "ops/schema.h"

#include <re2/re2.h>

#include <cmath>

namespace th::ops {

Schema& Schema::OneOf(std::vector<std::string> values) & {
  Enum = std::move(values);
  return *this;
}
// Returning Schema&& lets a chained temporary be moved straight into a Properties map or an Array
// item.
Schema&& Schema::OneOf(std::vector<std::string> values) && {
  return std::move(OneOf(std::move(values)));
}
Schema& Schema::Range(double lower, double upper) & {
  Minimum = lower;
  Maximum = upper;
  return *this;
}
Schema&& Schema::Range(double lower, double upper) && { return std::move(Range(lower, upper)); }
Schema& Schema::Len(int least, int most) & {
  MinLength = least;
  MaxLength = most;
  return *this;
}
Schema&& Schema::Len(int least, int most) && { return std::move(Len(least, most)); }
Schema& Schema::MaxLen(int most) & {
  MaxItems = most;
  return *this;
}
Schema&& Schema::MaxLen(int most) && { return std::move(MaxLen(most)); }
Schema& Schema::Match(std::string pattern) & {
  Pattern = std::move(pattern);
  // A new pattern drops the old compiled expression, so Compile has to run again before the schema
  // is used.
  compiled.reset();
  return *this;
}
Schema&& Schema::Match(std::string pattern) && { return std::move(Match(std::move(pattern))); }

namespace {

Schema Typed(std::string type, std::string description) {
  Schema s;
  s.Type = std::move(type);
  s.Description = std::move(description);
  return s;
}

// Bounds are written like the numbers a person types: integral values without a
// fraction ("1", not "1.0").
OrderedJson Bound(double d) {
  // The value must be integral and below about 9.2e18 in magnitude so the int64 cast stays in
  // range: 65535.0 becomes 65535, while 0.5 and 1e19 stay doubles.
  if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
  return d;
}

}  // namespace

Schema Object(ops::Properties props, std::vector<std::string> required) {
  Schema s = Typed("object", "");
  s.Properties = std::move(props);
  s.Required = std::move(required);
  return s;
}
Schema String(std::string description) { return Typed("string", std::move(description)); }
Schema Integer(std::string description) { return Typed("integer", std::move(description)); }
Schema Number(std::string description) { return Typed("number", std::move(description)); }
Schema Boolean(std::string description) { return Typed("boolean", std::move(description)); }
Schema Array(std::string description, Schema items) {
  Schema s = Typed("array", std::move(description));
  // Items is shared, so copies of an array schema point to the same item schema.
  s.Items = std::make_shared<Schema>(std::move(items));
  return s;
}

Status Compile(Schema* s) {
  // A pattern that already has a compiled form is skipped, so running Compile again does no extra
  // work.
  if (!s->Pattern.empty() && !s->compiled) {
    // The non-capturing group keeps alternation inside the anchors: "a|b" becomes ^(?:a|b)$ rather
    // than ^a|b$. Quiet keeps RE2 from logging a bad pattern.
    auto re = std::make_shared<re2::RE2>("^(?:" + s->Pattern + ")$", re2::RE2::Quiet);
    if (!re->ok()) return Error(re->error());
    s->compiled = std::move(re);
  }
  for (auto& [name, member] : s->Properties) {
    // The first failing member, in key order, ends the walk.
    if (Status st = Compile(&member); !st) return st;
  }
  if (s->Items) return Compile(s->Items.get());
  return Ok();
}

OrderedJson ToJSON(const Schema& s) {
  OrderedJson j = OrderedJson::object();
  j["type"] = s.Type;
  if (!s.Description.empty()) j["description"] = s.Description;
  if (!s.Properties.empty()) {
    OrderedJson props = OrderedJson::object();
    for (const auto& [name, member] : s.Properties) props[name] = ToJSON(member);
    j["properties"] = std::move(props);
  }
  if (!s.Required.empty()) j["required"] = s.Required;
  if (s.Items) j["items"] = ToJSON(*s.Items);
  if (!s.Enum.empty()) j["enum"] = s.Enum;
  // Bounds go through Bound, so integral limits are written as integers.
  if (s.Minimum) j["minimum"] = Bound(*s.Minimum);
  if (s.Maximum) j["maximum"] = Bound(*s.Maximum);
  if (s.MinLength) j["minLength"] = *s.MinLength;
  if (s.MaxLength) j["maxLength"] = *s.MaxLength;
  if (s.MaxItems) j["maxItems"] = *s.MaxItems;
  if (!s.Pattern.empty()) j["pattern"] = s.Pattern;
  return j;
}

std::string_view TypeName(std::string_view type) {
  if (type == "object") return "对象";
  if (type == "string") return "字符串";
  if (type == "integer") return "整数";
  if (type == "number") return "数字";
  if (type == "boolean") return "布尔值";
  if (type == "array") return "数组";
  // Any other type, including an empty one, has no name.
  return "";
}

}  // namespace th::ops
