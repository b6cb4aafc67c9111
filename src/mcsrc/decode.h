// Small helpers for reading outside JSON documents into plain records with the
// usual rules: unknown members are ignored, a missing member or null reads as
// the zero value, a member of the wrong type makes the document unreadable.
//
// Internal to this package. The Member helpers throw; DecodeDoc turns what they
// throw into an Error, so no exception leaves the package.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace th::mcsrc::internal {

struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `obj` must be an object or null (a null reads as an empty object).
inline const Json& MemberJson(const Json& obj, std::string_view key) {
  static const Json kNull;
  if (obj.is_null()) return kNull;
  if (!obj.is_object()) throw DecodeFailure("应为对象");
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

inline std::string Str(const Json& obj, std::string_view key) {
  const Json& v = MemberJson(obj, key);
  if (v.is_null()) return "";
  if (!v.is_string()) throw DecodeFailure(std::string(key) + " 应为字符串");
  return v.get<std::string>();
}

inline int64_t Int(const Json& obj, std::string_view key) {
  const Json& v = MemberJson(obj, key);
  if (v.is_null()) return 0;
  if (!v.is_number_integer()) throw DecodeFailure(std::string(key) + " 应为整数");
  return v.get<int64_t>();
}

inline bool Bool(const Json& obj, std::string_view key) {
  const Json& v = MemberJson(obj, key);
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw DecodeFailure(std::string(key) + " 应为布尔值");
  return v.get<bool>();
}

// A list member (or the document itself when `key` is empty); null reads as empty.
inline const Json& List(const Json& obj, std::string_view key = {}) {
  static const Json kEmpty = Json::array();
  const Json& v = key.empty() ? obj : MemberJson(obj, key);
  if (v.is_null()) return kEmpty;
  if (!v.is_array()) throw DecodeFailure(std::string(key.empty() ? "文档" : key) + " 应为列表");
  return v;
}

// Runs `fn` (which reads a parsed document and may throw) and returns its value,
// or "JSON 解析失败: <reason>" when the document does not have the expected shape.
template <typename Fn>
auto DecodeDoc(Fn&& fn) -> Result<decltype(fn())> {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("JSON 解析失败: {}", e.what());
  }
}

}  // namespace th::mcsrc::internal

namespace th::mcsrc::internal {

// "%w"-style wrapping: the message is `f` formatted with `args` and then the cause's
// text as the last argument; the cause is kept.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)..., cause.message()), cause);
}

}  // namespace th::mcsrc::internal
