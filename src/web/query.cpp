/*
 * Turns a request's query and path values into JSON operation arguments. Each function reads the
 * Exchange, builds or extends a JSON object and keeps no state. Integer values go through
 * ParseDecimal, so a value counts as an integer only when that parser accepts it.
 */
#include "web/query.h"

#include <charconv>
#include <string>

#include "ops/error.h"
#include "web/exchange.h"

namespace th::web {

OrderedJson queryMap(const Exchange& ex, const std::vector<std::string_view>& keys) {
  OrderedJson out = OrderedJson::object();
  for (std::string_view key : keys) {
    std::string v = ex.Query(key);
    if (!v.empty()) out[std::string(key)] = std::move(v);
  }
  return out;
}

OrderedJson typedQueryArgs(const Exchange& ex, const std::vector<std::string_view>& keys) {
  OrderedJson out{{"inst", ex.PathValue("name")}};
  for (std::string_view key : keys) {
    std::string v = ex.Query(key);
    if (v.empty()) continue;
    const std::string k(key);
    // Any other value, such as "yes" or "TRUE", becomes false here rather than staying text.
    if (key == "full" || key == "detail") {
      out[k] = v == "1" || v == "true";
    } else if (key == "lines" || key == "start") {
      std::optional<int64_t> n = ParseDecimal(v);
      if (n) {
        out[k] = *n;
      } else {
        out[k] = std::move(v);
      }
    } else {
      out[k] = std::move(v);
    }
  }
  return out;
}

Status AddIntQuery(const Exchange& ex, std::string_view key, std::string_view message,
                   OrderedJson* args) {
  std::string v = ex.Query(key);
  // An absent or empty value leaves args unchanged and succeeds, so the key stays optional for the
  // operation.
  if (v.empty()) return Ok();
  std::optional<int64_t> n = ParseDecimal(v);
  if (!n) return Error(std::string(message), 400);
  (*args)[std::string(key)] = *n;
  return Ok();
}

Result<int64_t> PortValue(const Exchange& ex) {
  std::optional<int64_t> n = ParseDecimal(ex.PathValue("port"));
  if (!n) return Error("端口不对", 400);
  return *n;
}

}  // namespace th::web
