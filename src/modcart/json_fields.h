// Strict reading of records from JSON documents this package did not write itself
// (Modrinth's answers, the cart file as found on disk).
//
// Members are matched by exact key; unknown members are ignored; a missing or null
// member leaves the field as it was. A member of the wrong type fails the whole record,
// so that an answer of another shape is reported instead of read as empty values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.h"
#include "util/json.h"
#include "util/result.h"

namespace th::modcart {

// The deepest nesting of arrays and objects read from such a document; the records read
// nest a few levels at most, so anything deeper is refused before it is parsed.
inline constexpr int kMaxJSONDepth = 64;

// Writes `v` under `key` unless it is empty: the records this package writes leave an
// empty text out rather than write "".
inline void PutText(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

class FieldReader {
 public:
  // `obj` must outlive the reader. A value that is not an object fails at once.
  FieldReader(const Json& obj, std::string_view what);

  FieldReader& Str(const char* key, std::string* out);
  FieldReader& Int(const char* key, int64_t* out);
  FieldReader& Bool(const char* key, bool* out);
  FieldReader& StrList(const char* key, std::vector<std::string>* out);
  // RFC 3339 text.
  FieldReader& Time(const char* key, util::SysTime* out);
  // The member when it is present and not null (then the caller reads it), else null.
  const Json* Member(const char* key);

  // The first failure, or success.
  Status status() const;
  // Records a failure of the caller's own reading.
  void Fail(std::string why);

 private:
  const Json* find(const char* key);
  void wrongType(const char* key, const char* want);

  const Json& obj_;
  std::string what_;
  std::optional<std::string> err_;
};

}  // namespace th::modcart
