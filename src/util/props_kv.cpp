/*
 * Splits one .properties line into views of its raw key and value, unescaping nothing.
 */
#include "util/props_kv.h"

#include "util/text.h"

namespace th::util {

std::pair<std::string_view, std::string_view> SplitPropsKV(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == '\\') {
      i += 2;  // the escaped character belongs to the key
      continue;
    }
    if (c == '=' || c == ':' || IsPropsBlank(c)) break;
    ++i;
  }
  // No separator: the whole line is the key, so "flag" gives an empty value.
  if (i >= line.size()) return {line, {}};
  std::string_view key = line.substr(0, i);
  size_t v = i + 1;
  while (v < line.size() && IsPropsBlank(line[v])) ++v;
  // A blank may be followed by one "=" or ":", so "a = b" gives the value "b".
  if (IsPropsBlank(line[i]) && v < line.size() && (line[v] == '=' || line[v] == ':')) {
    ++v;
    while (v < line.size() && IsPropsBlank(line[v])) ++v;
  }
  return {key, line.substr(v)};
}

}  // namespace th::util
