// The ready-made configuration texts that connect an outside AI tool to this MCP server.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace th::mcp {

struct Snippet {
  std::string id;
  std::string name;
  std::string transport;  // "stdio" or "http"
  std::string where;      // where to paste it, for the user
  std::string text;       // what to copy
};

struct ConfigView {
  std::string url;
  std::string token;  // in clear: only a person at this computer gets it
  std::string exe;
  std::vector<Snippet> snippets;
};
void to_json(OrderedJson& j, const Snippet& s);
void to_json(OrderedJson& j, const ConfigView& c);

// The snippets for an address, a token and the executable's path ("" leaves out the two
// that start the program).
std::vector<Snippet> Snippets(const std::string& url, const std::string& token,
                              const std::string& exe);

// The file name of the program at `exe` ("tarnhold" when unknown), as texts name it.
std::string ProgramName(const std::string& exe);

// JSON text indented by two spaces, one list element a line, no final newline.
std::string pretty(const OrderedJson& j);

}  // namespace th::mcp
