#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "util/plain_json.h"

namespace th::util {

namespace {

constexpr std::uint64_t kRawSubtype = 0x7261;  // "ra"

bool HasRaw(const OrderedJson& j) {
  if (j.is_binary()) return true;
  if (!j.is_structured()) return false;
  for (const auto& e : j) {
    if (HasRaw(e)) return true;
  }
  return false;
}

// The library's writer for everything but raw leaves, which it cannot know. Its layout
// for indented output is repeated here: members one per line, empty containers as "{}"
// and "[]".
void DumpRaw(const OrderedJson& j, int indent, int level, OrderedJson::error_handler_t utf8,
             std::string* out) {
  if (IsRawJSON(j)) {
    const auto& bytes = j.get_binary();
    out->append(bytes.begin(), bytes.end());
    return;
  }
  if (!j.is_structured() || j.empty()) {
    *out += j.dump(indent, ' ', false, utf8);
    return;
  }
  bool object = j.is_object();
  std::string pad = indent < 0 ? "" : "\n" + std::string(size_t(indent) * (level + 1), ' ');
  out->push_back(object ? '{' : '[');
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out->push_back(',');
    first = false;
    *out += pad;
    if (object) {
      *out += OrderedJson(it.key()).dump(-1, ' ', false, utf8);
      *out += indent < 0 ? ":" : ": ";
    }
    DumpRaw(it.value(), indent, level + 1, utf8, out);
  }
  if (indent >= 0) *out += "\n" + std::string(size_t(indent) * level, ' ');
  out->push_back(object ? '}' : ']');
}

// Builds a string piece by piece in its spare room: each piece is one copy, where
// appending to a std::string costs a call and a check for every character.
class Appender {
 public:
  // Appends to `text` until Finish.
  explicit Appender(std::string* text) : text_(*text), used_(text->size()) {}
  void Add(char c) {
    *Room(1) = c;
    ++used_;
  }
  void Add(std::string_view s) {
    std::memcpy(Room(s.size()), s.data(), s.size());
    used_ += s.size();
  }
  void Finish() { text_.resize(used_); }

 private:
  char* Room(size_t n) {
    if (text_.size() - used_ < n) text_.resize(std::max(2 * text_.size(), used_ + n + 64));
    return text_.data() + used_;
  }

  std::string& text_;  // its first used_ bytes are the text so far
  size_t used_;
};

template <typename J>
void WriteString(std::string_view s, typename J::error_handler_t utf8, Appender* out) {
  if (!PlainJSON(s)) return out->Add(J(std::string(s)).dump(-1, ' ', false, utf8));
  out->Add('"');
  out->Add(s);
  out->Add('"');
}

// The compact text of `j`, byte for byte as the library writes it, raw leaves as they
// are. The library's writer decodes every byte of every string; here a string that needs
// nothing escaped (nearly every one) is copied whole and an integer written directly, and
// only the other leaves go through the library. A server list is most of a reply's work.
template <typename J>
void WriteCompact(const J& j, typename J::error_handler_t utf8, Appender* out) {
  using Type = typename J::value_t;
  switch (j.type()) {
    case Type::object: {
      out->Add('{');
      bool first = true;
      for (const auto& [key, value] : j.template get_ref<const typename J::object_t&>()) {
        if (!first) out->Add(',');
        first = false;
        WriteString<J>(key, utf8, out);
        out->Add(':');
        WriteCompact(value, utf8, out);
      }
      return out->Add('}');
    }
    case Type::array: {
      out->Add('[');
      bool first = true;
      for (const J& value : j.template get_ref<const typename J::array_t&>()) {
        if (!first) out->Add(',');
        first = false;
        WriteCompact(value, utf8, out);
      }
      return out->Add(']');
    }
    case Type::string:
      return WriteString<J>(j.template get_ref<const std::string&>(), utf8, out);
    case Type::number_integer:
    case Type::number_unsigned: {
      char digits[24];
      const auto end = j.type() == Type::number_integer
                           ? std::to_chars(digits, digits + sizeof(digits),
                                           j.template get<typename J::number_integer_t>())
                           : std::to_chars(digits, digits + sizeof(digits),
                                           j.template get<typename J::number_unsigned_t>());
      return out->Add(std::string_view(digits, static_cast<size_t>(end.ptr - digits)));
    }
    case Type::boolean:
      return out->Add(j.template get<bool>() ? "true" : "false");
    case Type::null:
      return out->Add("null");
    default:
      break;
  }
  if constexpr (std::is_same_v<J, OrderedJson>) {
    if (IsRawJSON(j)) {
      const auto& bytes = j.get_binary();
      return out->Add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
  }
  out->Add(j.dump(-1, ' ', false, utf8));  // fractions and the rest, as the library writes them
}

template <typename J>
std::string Compact(const J& j, typename J::error_handler_t utf8) {
  std::string text;
  Appender out(&text);
  WriteCompact(j, utf8, &out);
  out.Finish();
  return text;
}

}  // namespace

std::string Dump(const Json& j, int indent) {
  if (indent < 0) return Compact(j, Json::error_handler_t::replace);
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& j, int indent) {
  if (indent < 0) return Compact(j, OrderedJson::error_handler_t::replace);
  if (!HasRaw(j)) return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  std::string out;
  DumpRaw(j, indent, 0, OrderedJson::error_handler_t::replace, &out);
  return out;
}

Result<std::string> DumpStrict(const OrderedJson& j) {
  try {
    return Compact(j, OrderedJson::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

void AppendJSONString(std::string* out, std::string_view s) {
  if (!PlainJSON(s)) {
    *out += OrderedJson(std::string(s)).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

OrderedJson RawJSON(std::string_view encoded) {
  return OrderedJson::binary(std::vector<std::uint8_t>(encoded.begin(), encoded.end()),
                             kRawSubtype);
}

bool IsRawJSON(const OrderedJson& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kRawSubtype;
}

std::string EscapeHTML(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

template <typename J>
static Result<J> ParseAs(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

Result<Json> ParseJSON(std::string_view text) { return ParseAs<Json>(text); }

Result<Json> ParseJSON(std::string_view text, int max_depth) {
  if (!JSONDepthWithin(text, max_depth)) return Error("JSON 嵌套太深");
  return ParseAs<Json>(text);
}

Result<OrderedJson> ParseOrderedJSON(std::string_view text, int max_depth) {
  if (!JSONDepthWithin(text, max_depth)) return Error("JSON 嵌套太深");
  return ParseAs<OrderedJson>(text);
}

bool JSONDepthWithin(std::string_view text, int max) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string_view StripBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace th::util
