// Args: the arguments of one call as raw JSON text (one JSON object, or nothing), and
// the helpers that bind them into plain records.
//
// Binding rules (the same for every operation):
// - members are matched to fields by their exact name; a member that matches a field
//   only by letter case is ignored, as are members without a field;
// - a missing member, or one given as null, leaves its field unchanged;
// - a number goes into an integer field only when written as an integer that fits;
//   strings, numbers, booleans, lists and objects never stand in for one another;
// - a member given twice takes its last value.
//
// A record describes its fields in a FromArgs function found by argument-dependent
// lookup (declare it in the record's namespace):
//
//   struct CmdArgs { std::string inst; std::string cmd; std::optional<int> lines; };
//   void FromArgs(ops::ArgReader& in, CmdArgs* out) {
//     in.Get("inst", &out->inst).Get("cmd", &out->cmd).Get("lines", &out->lines);
//   }
//   CmdArgs a;
//   if (Status s = args.Bind(&a); !s) return s.error();
//
// Field kinds: std::string, bool, integers of any width (signedness and range checked),
// double, std::optional<T> (set whenever the member is present and not null),
// std::vector<T>, std::map<std::string, T>, and records with their own FromArgs (lists of
// records and nested records included). An embedded record reads its fields from the
// same object: call its FromArgs with the same reader.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ops/error.h"
#include "util/json.h"

namespace th::ops {

class ArgReader;

class Args {
 public:
  Args() = default;
  explicit Args(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }
  // The text as written into JSON: the stored text, "{}" when empty.
  std::string JSON() const { return text_.empty() ? "{}" : text_; }

  // Decodes the object into `target` by its FromArgs. Empty arguments leave the target
  // unchanged and succeed. Errors carry no code (they count as 400).
  template <typename T>
  Status Bind(T* target) const;

  bool operator==(const Args&) const = default;

 private:
  Status Parse(Json* out) const;
  std::string text_;
};

// Written as the stored text (parsed into the document; "{}" when empty). Numbers keep
// the text they were written in (see ToJSON in ops/raw_json.h).
void to_json(OrderedJson& j, const Args& a);

// Encodes a value as JSON arguments. A value that cannot be encoded is a programming
// error: the program stops with "ops.ArgsOf: <reason>". Text from outside (request
// values, file contents) must be checked for valid UTF-8 before it gets here.
Args ArgsOf(const OrderedJson& value);
template <typename T>
requires(!std::is_same_v<T, OrderedJson>) Args ArgsOf(const T& value);

// Reads the members of one JSON object into fields; keeps the first error.
class ArgReader {
 public:
  // `path` names the object in messages ("" for the arguments themselves).
  explicit ArgReader(const Json& object, std::string path = "")
      : object_(object), path_(std::move(path)) {}

  // Reads member `key` into `field` when it is present and not null.
  template <typename T>
  ArgReader& Get(std::string_view key, T* field);

  const Json& object() const { return object_; }
  const Status& status() const { return status_; }
  void Fail(Error e) {
    if (status_.ok()) status_ = std::move(e);
  }

 private:
  const Json& object_;
  std::string path_;
  Status status_;
};

namespace bind_detail {

std::string MemberPath(const std::string& parent, std::string_view key);
std::string ElementPath(const std::string& parent, size_t index);
// "参数 <path> 应为<kind>" (or "参数应为<kind>" at the top).
Error WrongKind(const std::string& path, std::string_view kind);
Error OutOfRange(const std::string& path);
[[noreturn]] void AbortArgsOf(const std::string& reason);

template <typename T>
concept Record = requires(ArgReader& r, T* t) {
  FromArgs(r, t);
};

template <typename T>
void Decode(const Json& v, const std::string& path, T* out, ArgReader& r);

template <typename T>
void DecodeInt(const Json& v, const std::string& path, T* out, ArgReader& r) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return r.Fail(OutOfRange(path));
    *out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return r.Fail(OutOfRange(path));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return r.Fail(OutOfRange(path));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return r.Fail(OutOfRange(path));
    }
    *out = static_cast<T>(i);
  } else {
    r.Fail(WrongKind(path, "整数"));
  }
}

template <typename T>
void Decode(const Json& v, const std::string& path, T* out, ArgReader& r) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return r.Fail(WrongKind(path, "字符串"));
    *out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return r.Fail(WrongKind(path, "布尔值"));
    *out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInt(v, path, out, r);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return r.Fail(WrongKind(path, "数字"));
    *out = v.get<T>();
  } else if constexpr (requires {
                         typename T::value_type;
                         typename T::mapped_type;
                       }) {
    if (!v.is_object()) return r.Fail(WrongKind(path, "对象"));
    for (auto it = v.begin(); it != v.end() && r.status().ok(); ++it) {
      if (it.value().is_null()) continue;
      typename T::mapped_type m{};
      Decode(it.value(), MemberPath(path, it.key()), &m, r);
      (*out)[it.key()] = std::move(m);
    }
  } else if constexpr (requires(T t) { t.push_back(std::declval<typename T::value_type>()); }) {
    if (!v.is_array()) return r.Fail(WrongKind(path, "数组"));
    T list;
    for (size_t i = 0; i < v.size() && r.status().ok(); ++i) {
      typename T::value_type e{};
      if (!v[i].is_null()) Decode(v[i], ElementPath(path, i), &e, r);
      list.push_back(std::move(e));
    }
    *out = std::move(list);
  } else if constexpr (requires {
                         typename T::value_type;
                         T().emplace();
                       }) {
    // std::optional<U>: present and not null (callers skip null) sets it.
    Decode(v, path, &out->emplace(), r);
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return r.Fail(WrongKind(path, "对象"));
    ArgReader inner(v, path);
    FromArgs(inner, out);
    if (!inner.status().ok()) r.Fail(inner.status().error());
  } else {
    static_assert(sizeof(T) == 0, "no binding rule for this field type");
  }
}

}  // namespace bind_detail

template <typename T>
ArgReader& ArgReader::Get(std::string_view key, T* field) {
  if (!status_.ok() || !object_.is_object()) return *this;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return *this;
  bind_detail::Decode(*it, bind_detail::MemberPath(path_, key), field, *this);
  return *this;
}

template <typename T>
Status Args::Bind(T* target) const {
  if (text_.empty()) return Ok();
  Json obj;
  if (Status s = Parse(&obj); !s) return s;
  ArgReader r(obj);
  FromArgs(r, target);
  return r.status();
}

template <typename T>
requires(!std::is_same_v<T, OrderedJson>) Args ArgsOf(const T& value) {
  OrderedJson j;
  try {
    j = value;
  } catch (const std::exception& e) {
    bind_detail::AbortArgsOf(e.what());
  }
  return ArgsOf(j);
}

}  // namespace th::ops
