#include "util/json.h"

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

}  // namespace

std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& j, int indent) {
  if (!HasRaw(j)) return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
  std::string out;
  DumpRaw(j, indent, 0, OrderedJson::error_handler_t::replace, &out);
  return out;
}

Result<std::string> DumpStrict(const OrderedJson& j) {
  try {
    if (!HasRaw(j)) return j.dump(-1, ' ', false, OrderedJson::error_handler_t::strict);
    std::string out;
    DumpRaw(j, -1, 0, OrderedJson::error_handler_t::strict, &out);
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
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
