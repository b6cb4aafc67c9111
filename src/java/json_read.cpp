/*
 * Walks a JSON document along object member names and reads the last member as a string, integer
 * or boolean. A missing step or a wrong type gives an empty value instead of an error.
 */
#include "java/json_read.h"

namespace th::java::internal {

// An empty key list returns doc itself.
const Json* Member(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* cur = &doc;
  for (std::string_view key : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

std::string String(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* m = Member(doc, keys);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

int64_t Int(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* m = Member(doc, keys);
  // A member with a fractional value fails the integer test and reads as 0.
  return m != nullptr && m->is_number_integer() ? m->get<int64_t>() : 0;
}

bool Bool(const Json& doc, std::initializer_list<std::string_view> keys) {
  const Json* m = Member(doc, keys);
  return m != nullptr && m->is_boolean() && m->get<bool>();
}

}  // namespace th::java::internal
