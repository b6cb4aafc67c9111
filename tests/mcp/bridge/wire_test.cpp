/*
 * Tests for the bridge's wire helpers: how one JSON-RPC line is split into its id, method and
 * params as raw JSON text, how an id becomes a compact key, and how withID restores an id that an
 * error reply dropped. It also checks which runtime files parseRuntime accepts and which header
 * values headerSafe refuses.
 */
#include "mcp/bridge/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th::mcp::bridge {
namespace {

// The id and params keep their JSON text, so the string id keeps its quotes. A null id reads as
// "null", and a missing method or params reads as empty.
TEST(DecodeLine, ReadsTheMessageParts) {
  auto m = decodeLine(R"({"jsonrpc":"2.0","id":"a-1","method":"tools/call","params":{"name":"x"}})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->id, R"("a-1")");
  EXPECT_EQ(m->method, "tools/call");
  EXPECT_EQ(m->params, R"({"name":"x"})");

  auto bare = decodeLine(R"({"jsonrpc":"2.0","id":null,"result":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->id, "null");
  EXPECT_EQ(bare->method, "");
  EXPECT_EQ(bare->params, "");
}

// The refused lines are bad JSON, top values that are not objects, a method that is not a string,
// params given as an array or a string, and two objects on one line.
TEST(DecodeLine, RefusesWhatIsNoMessage) {
  for (const char* line : {"{bad", "5", R"("text")", "null", R"({"method":3})",
                           R"({"method":"x","params":[1]})", R"({"method":"x","params":"p"})",
                           R"({"a":1} {"b":2})"}) {
    EXPECT_FALSE(decodeLine(line)) << line;
  }
}

// Whitespace outside strings is dropped while spaces inside strings stay.
TEST(RequestKey, IsTheCompactID) {
  EXPECT_EQ(requestKey(" 1 "), "1");
  EXPECT_EQ(requestKey(R"("a b")"), R"("a b")");
  EXPECT_EQ(requestKey(R"({ "x" : 1 })"), R"({"x":1})");
  EXPECT_EQ(requestKey("abc"), "abc");  // not JSON: the bytes as they are
}

// The id is restored only when it is null or absent: it goes right after jsonrpc, or first if
// there is no jsonrpc. A non-null id stays, and an empty id argument leaves the null. In these
// cases the note carries the message for codes -31001 to -31003 but not for -32600, and text that
// is not JSON gives no text.
TEST(WithID, GivesTheIDBackWhereAnErrorLostIt) {
  struct Case {
    const char* body;
    const char* id;
    std::optional<std::string> text;
    std::string note;
  };
  const std::vector<Case> cases = {
      // The endpoint's token refusal with a null id: the id returns, the message is noted.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-31002,"message":"令牌不对"}})", "7",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-31002,"message":"令牌不对"}})", "令牌不对"},
      // No id member: added after jsonrpc; another code is not noted.
      {R"({"jsonrpc":"2.0", "error":{"code":-32600,"message":"坏"}})", R"("q")",
       R"({"jsonrpc":"2.0","id":"q","error":{"code":-32600,"message":"坏"}})", ""},
      // No jsonrpc member either: the id comes first.
      {R"({"error":{"code":-31001,"message":"关了"}})", "1",
       R"({"id":1,"error":{"code":-31001,"message":"关了"}})", "关了"},
      // An id of its own stays.
      {R"({"jsonrpc":"2.0","id":3,"error":{"code":-31003,"message":"不行"}})", "9",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-31003,"message":"不行"}})", "不行"},
      // A message without id keeps the null.
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-31002,"message":"x"}})", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-31002,"message":"x"}})", "x"},
      // Results and arrays are only compacted.
      {"{ \"jsonrpc\" : \"2.0\",\n \"id\": 1, \"result\" : { \"a\" : [ 1 , 2 ] } }", "1",
       R"({"jsonrpc":"2.0","id":1,"result":{"a":[1,2]}})", ""},
      {R"([ {"id":1,"result":{}} ])", "", R"([{"id":1,"result":{}}])", ""},
      {R"("s p")", "1", R"("s p")", ""},
      // Not JSON: nothing.
      {"<html>oops</html>", "1", std::nullopt, ""},
      {"", "1", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    Restored r = withID(c.body, c.id);
    EXPECT_EQ(r.text, c.text) << c.body;
    EXPECT_EQ(r.note, c.note) << c.body;
  }
}

// A file is accepted only with v 1, with pid and port as positive numbers, and with port at most
// 65535. Each case here is refused, including a pid of 99999999999, and every refusal gives the
// same message.
TEST(ParseRuntime, AcceptsOnlyAUsableFile) {
  auto ok = parseRuntime(R"({"v":1,"pid":42,"port":27333,"exe":"/x/tarnhold","version":"3.1.1"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->pid, 42);
  EXPECT_EQ(ok->port, 27333);
  for (const char* bad :
       {"", "{", "[]", R"({"v":2,"pid":1,"port":1})", R"({"pid":1,"port":1})",
        R"({"v":1,"pid":0,"port":1})", R"({"v":1,"pid":1,"port":0})", R"({"v":1,"pid":1,"port":65536})",
        R"({"v":1,"pid":"1","port":1})", R"({"v":1,"pid":99999999999,"port":1})"}) {
    auto r = parseRuntime(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "运行时文件的格式不对");
  }
}

// headerSafe refuses CR LF and an embedded NUL.
TEST(HeaderForms, EscapeAndSafety) {
  EXPECT_TRUE(headerSafe("2025-06-18"));
  EXPECT_FALSE(headerSafe("x\r\nEvil: 1"));
  EXPECT_FALSE(headerSafe(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace th::mcp::bridge
