/*
 * Reads typed fields from one JSON object through chained calls and remembers only the first
 * failure. Each reader method finds its member through find, which returns nothing once an error
 * is recorded, so later calls in a chain leave their outputs untouched. status() reports the
 * outcome at the end. A wrong type and an explicit Fail both land in err_, prefixed with the
 * record's label.
 */
#include "modcart/json_fields.h"

#include <fmt/format.h>

#include <limits>

namespace th::modcart {

FieldReader::FieldReader(const Json& obj, std::string_view what) : obj_(obj), what_(what) {
  // A non-object sets the error at once, so no later read looks inside it.
  if (!obj.is_object()) err_ = fmt::format("{}应为对象，实际是 {}", what_, obj.type_name());
}

const Json* FieldReader::find(const char* key) {
  if (err_) return nullptr;
  auto it = obj_.find(key);
  // null counts as absent: the output keeps its earlier value.
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::wrongType(const char* key, const char* want) {
  if (!err_) err_ = fmt::format("{}的 \"{}\" 应为{}", what_, key, want);
}

void FieldReader::Fail(std::string why) {
  if (!err_) err_ = fmt::format("{}的{}", what_, why);
}

const Json* FieldReader::Member(const char* key) { return find(key); }

FieldReader& FieldReader::Str(const char* key, std::string* out) {
  if (const Json* v = find(key)) {
    if (v->is_string()) {
      *out = v->get<std::string>();
    } else {
      wrongType(key, "文本");
    }
  }
  return *this;
}

FieldReader& FieldReader::Int(const char* key, int64_t* out) {
  if (const Json* v = find(key)) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      // Values above the int64 maximum, e.g. 9223372036854775808, are refused rather than wrapped
      // to a negative number.
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        wrongType(key, "不太大的整数");
      } else {
        *out = static_cast<int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      *out = v->get<int64_t>();
    } else {
      // Floating-point numbers such as 1.5 and every non-number type land here.
      wrongType(key, "整数");
    }
  }
  return *this;
}

FieldReader& FieldReader::Bool(const char* key, bool* out) {
  if (const Json* v = find(key)) {
    if (v->is_boolean()) {
      *out = v->get<bool>();
    } else {
      wrongType(key, "true 或 false");
    }
  }
  return *this;
}

FieldReader& FieldReader::StrList(const char* key, std::vector<std::string>* out) {
  if (const Json* v = find(key)) {
    if (!v->is_array()) {
      wrongType(key, "文本列表");
      return *this;
    }
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const Json& e : *v) {
      // A null element becomes an empty string; any other non-text element fails the field and
      // leaves `out` as it was, since the list is moved in only once complete.
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        wrongType(key, "文本列表");
        return *this;
      }
    }
    *out = std::move(list);
  }
  return *this;
}

FieldReader& FieldReader::Time(const char* key, util::SysTime* out) {
  if (const Json* v = find(key)) {
    if (!v->is_string()) {
      wrongType(key, "时间");
      return *this;
    }
    // Text that is not valid RFC 3339 fails with a message naming that format.
    auto t = util::ParseRFC3339(v->get<std::string>());
    if (!t) {
      wrongType(key, "RFC 3339 时间");
    } else {
      *out = *t;
    }
  }
  return *this;
}

Status FieldReader::status() const {
  if (err_) return Error(*err_);
  return Ok();
}

}  // namespace th::modcart
