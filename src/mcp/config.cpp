/*
 * Produces the setup a user copies into MCP clients. Service::Config refuses with a 400 unless the
 * interface is on and a token can be read, then Snippets builds one entry per client from the URL,
 * token and executable path: HTTP clients get the URL and a Bearer header, stdio clients the
 * executable run with -mcp.
 */
#include "mcp/config.h"

#include <fmt/format.h>

#include <filesystem>

#include "mcp/service.h"
#include "platform/words.h"

namespace th::mcp {

namespace {

OrderedJson HTTPEntry(const char* type, const std::string& url, const std::string& token) {
  OrderedJson e = OrderedJson::object();
  // An empty type leaves the member out, as in the Cursor entry.
  if (type[0] != '\0') e["type"] = type;
  e["url"] = url;
  e["headers"] = {{"Authorization", "Bearer " + token}};
  return e;
}

OrderedJson Servers(const char* key, OrderedJson entry) {
  // Nests the entry as {key: {"tarnhold": entry}}, the key being mcpServers or servers.
  return OrderedJson{{key, OrderedJson{{"tarnhold", std::move(entry)}}}};
}

}  // namespace

void to_json(OrderedJson& j, const Snippet& s) {
  j = OrderedJson{{"id", s.id}, {"name", s.name}, {"transport", s.transport},
                  {"where", s.where}, {"text", s.text}};
}

void to_json(OrderedJson& j, const ConfigView& c) {
  j = OrderedJson{{"url", c.url}, {"token", c.token}, {"exe", c.exe}, {"snippets", c.snippets}};
}

std::string pretty(const OrderedJson& j) { return util::Dump(j, 2); }

std::string ProgramName(const std::string& exe) {
  std::string name = std::filesystem::path(exe).filename().string();
  // A path with no file name, such as one ending in a separator, falls back to "tarnhold".
  return name.empty() ? "tarnhold" : name;
}

std::vector<Snippet> Snippets(const std::string& url, const std::string& token,
                              const std::string& exe) {
  std::vector<Snippet> out;
  // The stdio snippets need the executable's path, so without it only the four HTTP snippets are
  // returned: Cherry Studio, Cursor, VS Code, other HTTP.
  if (!exe.empty()) {
    OrderedJson stdio = {{"command", exe}, {"args", {"-mcp"}}};
    out.push_back({"claude", "Claude Desktop", "stdio",
                   "Claude Desktop：「设置 → 开发者 → 编辑配置」打开 claude_desktop_config.json，"
                   "把 tarnhold 这一项合并进 mcpServers，保存后完全退出 Claude Desktop 再打开。"
                   "stdio 方式不用填令牌，Tarnhold 换了端口也不受影响。",
                   pretty(Servers("mcpServers", stdio))});
  }
  out.push_back({"cherry", "Cherry Studio", "http",
                 "Cherry Studio：「设置 → MCP 服务器 → 添加 → 从 JSON 导入」，粘贴后确定。",
                 pretty(Servers("mcpServers", HTTPEntry("streamableHttp", url, token)))});
  // The help text names the user's home folder as the platform words give it.
  out.push_back(
      {"cursor", "Cursor", "http",
       fmt::format("Cursor：在 Cursor 的设置里打开 MCP，添加服务器会打开 mcp.json（全局的是 "
                   "{}.cursor/mcp.json，只给一个项目用的是项目文件夹里的 .cursor/mcp.json），"
                   "把 tarnhold 合并进 mcpServers。",
                   platform::SystemWords().home_path),
       pretty(Servers("mcpServers", HTTPEntry("", url, token)))});
  out.push_back({"vscode", "VS Code", "http",
                 "VS Code：命令面板里运行「MCP: Open User Configuration」打开 mcp.json，把 tarnhold "
                 "合并进 servers。",
                 pretty(Servers("servers", HTTPEntry("http", url, token)))});
  // Plain text rather than JSON: the address and header line to type in by hand.
  out.push_back({"http", "其他（HTTP）", "http",
                 "其他支持 Streamable HTTP 的客户端：按下面填地址和请求头。",
                 fmt::format("地址：{}\n请求头：Authorization: Bearer {}", url, token)});
  if (!exe.empty()) {
    out.push_back({"stdio", "其他（stdio）", "stdio",
                   fmt::format("其他支持 stdio 的客户端：命令填 {} 的完整路径，参数填 -mcp。",
                               ProgramName(exe)),
                   fmt::format("命令：{}\n参数：-mcp", exe)});
  }
  return out;
}

Result<ConfigView> Service::Config() const {
  if (!Enabled()) return Error("先打开 MCP 接口", 400);
  auto token = Token();
  // No token means it could not be read back, and an empty one means none was made yet; each gets
  // its own 400 error telling the user what to do.
  if (!token) {
    return Error(fmt::format("MCP 令牌解不开（可能换了电脑或 {}），请先重置令牌",
                             platform::SystemWords().account),
                 400);
  }
  if (token->empty()) return Error("还没有 MCP 令牌：关掉 MCP 接口再打开一次，或者重置令牌", 400);
  return ConfigView{.url = URL(), .token = *token, .exe = exe_, .snippets = Snippets(URL(), *token, exe_)};
}

}  // namespace th::mcp
