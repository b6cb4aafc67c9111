/*
 * Cleans and reads what MCP clients say about themselves, and writes a seen client as JSON.
 */
#include "mcp/client.h"

#include "util/text.h"

namespace th::mcp {

namespace {

// White space for collapsing includes non-ASCII spaces such as U+00A0 and U+3000.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void to_json(OrderedJson& j, const Client& c) {
  j = OrderedJson::object();
  j["name"] = c.name;
  if (!c.title.empty()) j["title"] = c.title;
  if (!c.version.empty()) j["version"] = c.version;
  j["transport"] = c.transport;
  j["protocol"] = c.protocol;
  j["first"] = util::FormatRFC3339Nano(c.first);
  j["last"] = util::FormatRFC3339Nano(c.last);
  j["calls"] = c.calls;
}

std::string cleanName(std::string_view text, size_t max) {
  std::string_view in = util::TrimSpace(text);
  std::string out;
  size_t written = 0;
  bool after_space = false;
  for (size_t i = 0; i < in.size();) {
    char32_t r = 0;
    size_t len = 1;
    // An invalid byte becomes U+FFFD and only that one byte is skipped.
    if (!util::DecodeRune(in, i, &r, &len)) {
      r = 0xFFFD;
      len = 1;
    }
    i += len;
    if (util::IsControlRune(r) || util::IsFormatRune(r)) r = ' ';
    const bool space = IsSpace(r);
    if (space && after_space) continue;
    // The limit counts characters, and "…" is added only when one more would be written: "abcd"
    // with max 3 gives "abc…", "abc" stays whole.
    if (written == max) {
      out += "…";
      break;
    }
    util::AppendRune(&out, space ? U' ' : r);
    after_space = space;
    ++written;
  }
  // Drops a space left at either end by a control or format character.
  return std::string(util::TrimSpace(out));
}

Identity parseIdentity(std::string_view raw) {
  auto j = util::ParseJSON(raw);
  if (!j || !j->is_object()) return {};
  return Identity{.Name = cleanName(StringMember(*j, "name"), 40),
                  .Title = cleanName(StringMember(*j, "title"), 40),
                  .Version = cleanName(StringMember(*j, "version"), 24)};
}

std::string bearer(std::string_view authorization) {
  std::string_view v = util::TrimSpace(authorization);
  // The prefix match ignores case but needs a real space: "bearer  abc" gives "abc", while
  // "Bearer" alone or "Bearer\tabc" gives "".
  if (v.size() < 7 || !util::EqualFoldASCII(v.substr(0, 7), "bearer ")) return "";
  return std::string(util::TrimSpace(v.substr(7)));
}

}  // namespace th::mcp
