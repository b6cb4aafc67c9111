/*
 * Tests for Snippets, which builds one config text per client from the endpoint URL, token and
 * executable path. The two stdio entries appear only when a path is given, so the indices of the
 * others shift with it. The http entries are checked by parsing their JSON; the stdio ones are
 * checked as exact text and must not contain the token.
 */
#include "mcp/config.h"

#include <gtest/gtest.h>

namespace th::mcp {
namespace {

const std::string kURL = "http://127.0.0.1:27333/mcp";
// The token is 64 characters long, so a find for it in a text cannot match by chance.
const std::string kToken = std::string(64, 'a');

std::vector<std::string> Ids(const std::vector<Snippet>& s) {
  std::vector<std::string> ids;
  for (const Snippet& one : s) ids.push_back(one.id + "/" + one.transport);
  return ids;
}

// With a path, the claude entry comes first and the plain stdio entry last. Without one, only the
// four http entries remain, in the same order.
TEST(McpConfig, SixSnippetsWithThePathFourWithout) {
  EXPECT_EQ(Ids(Snippets(kURL, kToken, "/opt/tarnhold/tarnhold")),
            (std::vector<std::string>{"claude/stdio", "cherry/http", "cursor/http", "vscode/http",
                                      "http/http", "stdio/stdio"}));
  EXPECT_EQ(Ids(Snippets(kURL, kToken, "")),
            (std::vector<std::string>{"cherry/http", "cursor/http", "vscode/http", "http/http"}));
}

TEST(McpConfig, EntriesHaveTheShapeEachClientReads) {
  const std::string exe = R"(C:\Games\Tarnhold\Tarnhold.exe)";
  std::vector<Snippet> s = Snippets(kURL, kToken, exe);
  // The Windows path has its backslashes doubled by JSON escaping.
  EXPECT_EQ(s[0].text,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"tarnhold\": {\n"
            "      \"command\": \"C:\\\\Games\\\\Tarnhold\\\\Tarnhold.exe\",\n"
            "      \"args\": [\n"
            "        \"-mcp\"\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  auto entry = [&](int i, const char* servers) {
    auto j = util::ParseOrderedJSON(s[i].text);
    EXPECT_TRUE(j.ok()) << s[i].text;
    return (*j)[servers]["tarnhold"];
  };
  const OrderedJson headers = {{"Authorization", "Bearer " + kToken}};
  EXPECT_EQ(entry(1, "mcpServers"),
            (OrderedJson{{"type", "streamableHttp"}, {"url", kURL}, {"headers", headers}}));
  EXPECT_EQ(entry(2, "mcpServers"), (OrderedJson{{"url", kURL}, {"headers", headers}}));
  EXPECT_EQ(entry(3, "servers"),
            (OrderedJson{{"type", "http"}, {"url", kURL}, {"headers", headers}}));
  EXPECT_EQ(s[4].text, "地址：" + kURL + "\n请求头：Authorization: Bearer " + kToken);
  EXPECT_EQ(s[5].text, "命令：" + exe + "\n参数：-mcp");
  EXPECT_EQ(s[0].text.find(kToken), std::string::npos) << "stdio never carries the token";
  EXPECT_EQ(s[5].text.find(kToken), std::string::npos);
}

// Without a path, cursor sits at index 1. Its `where` text must name the file with forward slashes
// only.
TEST(McpConfig, CursorsFileIsNamedAsThisSystemWritesIt) {
  std::vector<Snippet> s = Snippets(kURL, kToken, "");
  ASSERT_EQ(s[1].id, "cursor");
  EXPECT_NE(s[1].where.find("~/.cursor/mcp.json"), std::string::npos) << s[1].where;
  EXPECT_EQ(s[1].where.find('\\'), std::string::npos) << s[1].where;
}

// pretty must leave <, > and & unescaped.
TEST(McpConfig, PrettyKeepsMarkupCharacters) {
  EXPECT_EQ(pretty(OrderedJson{{"a", "<b>&"}}), "{\n  \"a\": \"<b>&\"\n}");
}

}  // namespace
}  // namespace th::mcp
