#include "util/json.h"

namespace th::util {

std::string Dump(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string Dump(const OrderedJson& j, int indent) {
  return j.dump(indent, ' ', false, OrderedJson::error_handler_t::replace);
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
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string_view StripBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

}  // namespace th::util
