// Validation of decoded arguments against a Schema. Messages name the value as 参数
// followed by its path ("参数 port 应为整数"); the first violation ends the check.
#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>

#include "ops/schema.h"
#include "util/text.h"

namespace th::ops {
namespace {

std::string Name(std::string_view path) {
  if (path.empty()) return "参数";
  return fmt::format("参数 {} ", path);
}

std::string Child(std::string_view path, std::string_view member) {
  if (path.empty()) return std::string(member);
  return fmt::format("{}.{}", path, member);
}

Error WrongType(std::string_view path, std::string_view type) {
  return Error(fmt::format("{}应为{}", Name(path), TypeName(type)));
}

bool ParseInt64(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

// The number as a 64-bit float; false when it does not read as one (too large).
bool ParseDouble(const std::string& text, double* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (end != text.data() + text.size()) return false;
  if (ec == std::errc()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range towards zero (a tiny number such as 1e-400) reads as 0; towards
  // infinity it is not a 64-bit number.
  size_t e = text.find_first_of("eE");
  if (e != std::string::npos && e + 1 < text.size() && text[e + 1] == '-') {
    *out = 0;
    return true;
  }
  return false;
}

// Plain decimal notation, as few digits as give the value back, never an exponent.
std::string PlainNumber(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", d);
  return std::string(buf, end);
}

Status CheckBounds(const Schema& s, std::string_view path, double v) {
  bool low = s.Minimum && v < *s.Minimum;
  bool high = s.Maximum && v > *s.Maximum;
  if (!low && !high) return Ok();
  if (s.Minimum && s.Maximum) {
    return Error(fmt::format("{}应在 {} 到 {} 之间", Name(path), PlainNumber(*s.Minimum),
                             PlainNumber(*s.Maximum)));
  }
  if (s.Maximum) return Error(fmt::format("{}不能大于 {}", Name(path), PlainNumber(*s.Maximum)));
  return Error(fmt::format("{}不能小于 {}", Name(path), PlainNumber(*s.Minimum)));
}

bool MatchPattern(const Schema& s, const std::string& text) {
  if (s.compiled) return re2::RE2::FullMatch(text, *s.compiled);
  re2::RE2 re("^(?:" + s.Pattern + ")$", re2::RE2::Quiet);
  return re.ok() && re2::RE2::FullMatch(text, re);
}

Status CheckString(const Schema& s, std::string_view path, const RawValue& v) {
  if (!v.is_string()) return WrongType(path, s.Type);
  // A NUL cuts a file name short wherever the text reaches one, and no text a caller
  // sends has a use for it.
  if (v.text.find('\0') != std::string::npos) {
    return Error(fmt::format("{}里不能有空字符（\\u0000）", Name(path)));
  }
  if (s.MinLength || s.MaxLength) {
    auto n = static_cast<long long>(util::RuneCount(v.text));
    bool bad = (s.MinLength && n < *s.MinLength) || (s.MaxLength && n > *s.MaxLength);
    if (bad) {
      if (!s.MaxLength) return Error(fmt::format("{}至少 {} 个字", Name(path), *s.MinLength));
      if (s.MinLength && *s.MinLength != 0) {
        return Error(fmt::format("{}应为 {} 到 {} 个字", Name(path), *s.MinLength, *s.MaxLength));
      }
      return Error(fmt::format("{}最多 {} 个字", Name(path), *s.MaxLength));
    }
  }
  if (!s.Enum.empty()) {
    bool found = false;
    for (const auto& e : s.Enum) found = found || e == v.text;
    if (!found) {
      // An empty choice would vanish between the separators: it is named in words.
      std::vector<std::string> shown;
      for (const auto& e : s.Enum) shown.push_back(e.empty() ? "（空）" : e);
      return Error(fmt::format("{}只能是 {} 之一", Name(path), util::Join(shown, "、")));
    }
  }
  if (!s.Pattern.empty() && !MatchPattern(s, v.text)) {
    return Error(fmt::format("{}格式不对", Name(path)));
  }
  return Ok();
}

Status CheckObject(const Schema& s, std::string_view path, const RawValue& v) {
  if (!v.is_object()) return WrongType(path, s.Type);
  for (const auto& name : s.Required) {
    const RawValue* m = v.Find(name);
    if (m == nullptr || m->is_null()) return Error("缺少参数 " + Child(path, name));
  }
  for (const auto& [name, member] : s.Properties) {
    const RawValue* m = v.Find(name);
    if (m == nullptr || m->is_null()) continue;
    if (Status st = Validate(member, Child(path, name), *m); !st) return st;
  }
  return Ok();
}

Status CheckArray(const Schema& s, std::string_view path, const RawValue& v) {
  if (v.kind != RawValue::Kind::kArray) return WrongType(path, s.Type);
  if (s.MaxItems && static_cast<long long>(v.items.size()) > *s.MaxItems) {
    return Error(fmt::format("{}最多 {} 项", Name(path), *s.MaxItems));
  }
  if (!s.Items) return Ok();
  for (size_t i = 0; i < v.items.size(); ++i) {
    std::string child = fmt::format("{}[{}]", path, i);
    if (v.items[i].is_null()) return Error(fmt::format("{}不能为 null", Name(child)));
    if (Status st = Validate(*s.Items, child, v.items[i]); !st) return st;
  }
  return Ok();
}

}  // namespace

Status Validate(const Schema& s, std::string_view path, const RawValue& v) {
  const std::string& t = s.Type;
  if (t == "object") return CheckObject(s, path, v);
  if (t == "array") return CheckArray(s, path, v);
  if (t == "string") return CheckString(s, path, v);
  if (t == "integer" || t == "number") {
    double d = 0;
    bool ok = v.kind == RawValue::Kind::kNumber && ParseDouble(v.text, &d);
    if (ok && t == "integer") ok = ParseInt64(v.text);
    if (!ok) return WrongType(path, t);
    return CheckBounds(s, path, d);
  }
  if (t == "boolean") {
    if (v.kind != RawValue::Kind::kBool) return WrongType(path, t);
    return Ok();
  }
  return Ok();
}

}  // namespace th::ops
