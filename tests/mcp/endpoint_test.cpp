// The MCP endpoint below HTTP: both protocol generations, the tools and the proposals an
// outside AI makes and follows.
#include <gtest/gtest.h>

#include "mcp/endpoint_fixture.h"

namespace th::mcp::testing {
namespace {

using namespace std::chrono_literals;

// Each case sends initialize with one version and expects the agreed one. An unknown later date,
// an empty string and an unknown earlier date all fall to 2025-11-25. 2024-11-05 is kept as asked,
// and only that older agreement leaves the title out of serverInfo.
TEST_F(EndpointTest, HandshakeAgreesOnAVersionAndMakesASession) {
  struct Case {
    std::string asked, agreed;
    bool title;
  } cases[] = {{"2026-07-28", "2025-11-25", true},
               {"2024-11-05", "2024-11-05", false},
               {"", "2025-11-25", true},
               {"1999-01-01", "2025-11-25", true}};
  for (const Case& c : cases) {
    Req r;
    r.body = Call("initialize", R"({"protocolVersion":")" + c.asked +
                                    R"(","clientInfo":{"name":"Claude Desktop","version":"1.0"}})");
    Got g = Send(r);
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(g.json["result"]["protocolVersion"], c.agreed);
    EXPECT_EQ(g.json["result"]["serverInfo"].contains("title"), c.title) << c.asked;
    EXPECT_EQ(g.json["result"]["capabilities"]["tools"]["listChanged"], false);
    // Every initialize in the loop makes a session of its own, so each reply must carry a
    // 32-character Mcp-Session-Id.
    EXPECT_EQ(g.headers["Mcp-Session-Id"].size(), 32u);
  }
  // A later tools/list in that session uses its version: no titles for 2024-11-05.
  Req init;
  // A fresh session is made here with 2024-11-05 so that the listing below can be tied to that
  // version alone.
  init.body = Call("initialize", R"({"protocolVersion":"2024-11-05","clientInfo":{"name":"Old"}})");
  const std::string session = Send(init).headers["Mcp-Session-Id"];
  Req list;
  list.headers["Mcp-Session-Id"] = session;
  list.body = Call("tools/list");
  Got g = Send(list);
  // More than one tool is required so that the loop below checks several entries, not just one.
  ASSERT_GT(g.json["result"]["tools"].size(), 1u);
  for (const auto& t : g.json["result"]["tools"]) {
    EXPECT_FALSE(t.contains("title"));
    EXPECT_FALSE(t.contains("annotations"));
  }
  // Without a session or a header the version is 2025-03-26: annotations, no titles.
  list.headers.erase("Mcp-Session-Id");
  g = Send(list);
  EXPECT_TRUE(g.json["result"]["tools"][0].contains("annotations"));
  EXPECT_FALSE(g.json["result"]["tools"][0].contains("title"));
  // A version header alone, with no session, picks 2025-06-18, and that listing carries titles.
  list.headers["MCP-Protocol-Version"] = "2025-06-18";
  g = Send(list);
  EXPECT_TRUE(g.json["result"]["tools"][0].contains("title"));

  // Status(true) must list the client under its clientInfo name. front() is "Old", the client of
  // the last initialize, which matches a newest-first order.
  View v = svc->Status(true);
  ASSERT_FALSE(v.clients.empty());
  EXPECT_EQ(v.clients.front().name, "Old");
}

// Two kinds of bad version header get different errors. A well-formed date that is not supported
// gives -32602, even on initialize. A value not in date form gives -32022 with the supported list
// and the requested value, and initialize ignores it.
TEST_F(EndpointTest, VersionHeadersAreChecked) {
  Req later;
  later.headers["MCP-Protocol-Version"] = "2027-01-01";
  later.body = Call("tools/list");
  Got g = Send(later);
  EXPECT_EQ(g.json["error"]["code"], -32602);
  later.body = Call("initialize");
  EXPECT_EQ(Send(later).json["error"]["code"], -32602) << "initialize too";

  Req odd;
  odd.headers["MCP-Protocol-Version"] = "v2";
  odd.body = Call("tools/list");
  g = Send(odd);
  EXPECT_EQ(g.json["error"]["code"], -32022);
  // Five supported versions are expected, the same count server/discover reports below.
  EXPECT_EQ(g.json["error"]["data"]["supported"].size(), 5u);
  EXPECT_EQ(g.json["error"]["data"]["requested"], "v2");
  odd.body = Call("initialize");
  EXPECT_EQ(Send(odd).status, 200);

  // The Mcp-Method header is overwritten so that it disagrees with the body's method.
  Req mismatch = Modern("tools/list");
  mismatch.headers["Mcp-Method"] = "tools/call";
  g = Send(mismatch);
  EXPECT_EQ(g.status, 400);
  // The disagreement is refused at the HTTP level with 400 and -32020, yet the reply still echoes
  // the body's id, 7.
  EXPECT_EQ(g.json["error"]["code"], -32020);
  EXPECT_EQ(g.json["id"], 7);
}

TEST_F(EndpointTest, StatelessRequests) {
  // A request of the newer generation needs no session: server/discover answers on its own, with
  // the title under _meta.
  Got g = Send(Modern("server/discover"));
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json["result"]["supportedVersions"].size(), 5u);
  EXPECT_EQ(g.json["result"]["capabilities"]["tools"]["listChanged"], false);
  EXPECT_EQ(g.json["result"]["_meta"]["io.modelcontextprotocol/serverInfo"]["title"], "Tarnhold");

  g = Send(Modern("ping"));
  // ping is not a method in this generation, so it gets 404 with -32601.
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.json["error"]["code"], -32601);

  g = Send(Modern("tools/list"));
  const OrderedJson& tools = g.json["result"]["tools"];
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.back()["name"], "proposal_status");
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "demo_info"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "demo_create"), names.end())
      << "human-only operations are never tools";
  // The tool count from Status must equal the length of the listing.
  EXPECT_EQ(svc->Status(true).tools, static_cast<int>(tools.size()));

  // The tool's name in the encoded header form.
  Req call =
      Modern("tools/call", R"("name":"demo_info","arguments":null,)", EncodeHeader("demo_info"));
  // The Mcp-Name header is overwritten by hand in the base64 form. This exercises decoding even
  // for a name that EncodeHeader sends plain, as the header test below shows.
  call.headers["Mcp-Name"] = "=?base64?" + util::Base64Encode("demo_info") + "?=";
  g = Send(call);
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.json["result"]["isError"], false);
  EXPECT_EQ(g.json["result"]["resultType"], "complete");
  EXPECT_TRUE(Text(g.json["result"]).starts_with("【数据开始"));
  EXPECT_EQ(seen.args.back(), "{}") << "null arguments run with {}";
}

// An unknown name, mcp_set and the human-only demo_create all get the same -32602 error inside a
// 200 reply, with the name in the same message form.
TEST_F(EndpointTest, UnknownAndHumanOnlyToolsAreNoTools) {
  for (const char* name : {"no_such_tool", "mcp_set", "demo_create"}) {
    Req r;
    r.body = Call("tools/call", std::string(R"({"name":")") + name + R"("})");
    Got g = Send(r);
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.json["error"]["code"], -32602);
    EXPECT_EQ(g.json["error"]["message"], std::string("没有这个工具：") + name);
  }
  Req no_name;
  // A call with no name at all gets a message of its own.
  no_name.body = Call("tools/call", "{}");
  EXPECT_EQ(Send(no_name).json["error"]["message"], "tools/call 缺少工具名 name");
}

TEST_F(EndpointTest, AWriteBecomesAProposalThatTheStatusToolFollows) {
  Req r;
  // The client header is form-encoded: "My+Tool%21" must become the actor "My Tool!", with + read
  // as a space and %21 as "!".
  r.headers["X-Tarnhold-Client"] = "My+Tool%21";
  r.body = Call("tools/call", R"({"name":"demo_start","arguments":{"inst":"s1"}})");
  Got g = Send(r);
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string text = Text(g.json["result"]);
  ASSERT_TRUE(text.starts_with("已生成提案 p_")) << text;
  // The id is taken as the 14 characters starting at "p_", so proposal ids are expected to be "p_"
  // and twelve more characters.
  const std::string id = text.substr(text.find("p_"), 14);
  EXPECT_NE(text.find("5 分钟内有效"), std::string::npos) << text;
  EXPECT_EQ(seen.runs, 0) << "nothing ran yet";

  std::vector<PendingItem> pending = svc->Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].actor, "My Tool!");

  // Calls proposal_status with raw JSON arguments and returns the result's text.
  auto status = [&](const std::string& args) {
    Req s;
    s.body = Call("tools/call", R"({"name":"proposal_status","arguments":)" + args + "}");
    return Text(Send(s).json["result"]);
  };
  EXPECT_TRUE(status(R"({"id":")" + id + R"(","wait":0})").find("还在等用户在 Tarnhold 里确认") !=
              std::string::npos);
  // Both 30.5 and -1 fall outside 0 to 30. The boundary value 30 itself is used below.
  EXPECT_EQ(status(R"({"wait":30.5})"), "参数 wait 应在 0 到 30 之间");
  EXPECT_EQ(status(R"({"wait":-1})"), "参数 wait 应在 0 到 30 之间");
  // With no id, the listing must contain this proposal's id followed by a space.
  EXPECT_NE(status("{}").find(id + " "), std::string::npos);

  // A person confirms while the status tool waits. The proposal is kept from before: a
  // confirmed one leaves the register.
  const std::optional<ops::Proposal> proposal = reg->Proposal(id);
  ASSERT_TRUE(proposal);
  // The status call runs on another thread with wait 30, so the confirmation below lands while it
  // blocks. The 100 ms sleep lets it begin waiting first.
  auto waiting =
      std::async(std::launch::async, [&] { return status(R"({"id":")" + id + R"(","wait":30})"); });
  std::this_thread::sleep_for(100ms);
  const ops::Caller person{.Source = "ui", .Actor = "本机", .Local = true};
  ASSERT_TRUE(svc->CanDecide(person, *proposal).ok());
  auto out = reg->ConfirmWith({}, id, false, false, person);
  ASSERT_TRUE(out.ok());
  // The waiting call's answer must report the confirmation and carry the run's result, which opens
  // with the data marker.
  const std::string done = waiting.get();
  EXPECT_TRUE(
      done.starts_with("提案 " + id + "（启动服务器）：用户确认了，已经执行。结果：\n【数据开始"))
      << done;

  // A caller that is not local is refused with 403, even for a proposal a local person may decide.
  const ops::Caller lan{.Source = "lan", .Actor = "192.168.1.20", .Local = false};
  auto refused = svc->CanDecide(lan, *proposal);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code(), 403);
}

TEST_F(EndpointTest, TenWaitingProposalsStopNewWritesButNotReads) {
  // Each proposal uses a distinct inst, so the loop leaves exactly kMaxWaiting separate proposals
  // waiting.
  for (int i = 0; i < kMaxWaiting; ++i) {
    Req r;
    r.body = Call("tools/call",
                  R"({"name":"demo_start","arguments":{"inst":"s)" + std::to_string(i) + R"("}})");
    ASSERT_EQ(Send(r).json["result"]["isError"], false);
  }
  Req more;
  more.body = Call("tools/call", R"({"name":"demo_start","arguments":{"inst":"x"}})");
  Got g = Send(more);
  // The write past the cap is a tool error (isError true), not a JSON-RPC error.
  EXPECT_EQ(g.json["result"]["isError"], true);
  EXPECT_EQ(Text(g.json["result"]),
            "已经有 10 个提案在等用户在 Tarnhold 里确认，先等用户处理完（可以用 proposal_status "
            "查），再提新的。");
  Req read;
  read.body = Call("tools/call", R"({"name":"demo_info"})");
  // Reads make no proposal, so they still run at the cap.
  EXPECT_EQ(Send(read).json["result"]["isError"], false);

  // Switching off voids every waiting proposal. After switching back on, proposal_status must
  // report them as refused.
  ASSERT_TRUE(svc->SetEnabled(false).ok());
  EXPECT_TRUE(svc->Pending().empty());
  ASSERT_TRUE(svc->SetEnabled(true).ok());
  Req check;
  check.body = Call("tools/call", R"({"name":"proposal_status"})");
  EXPECT_NE(Text(Send(check).json["result"]).find("被拒绝"), std::string::npos);
}

// Thirty concurrent writes race for the cap. Exactly 20 refusals (30 minus kMaxWaiting) and
// exactly kMaxWaiting pending show that no two callers took the same last slot.
TEST_F(EndpointTest, TheWaitingLimitHoldsUnderManyCallers) {
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 30; ++i) {
    calls.push_back(std::async(std::launch::async, [this, i] {
      Req r;
      r.body = Call("tools/call", R"({"name":"demo_start","arguments":{"inst":"t)" +
                                      std::to_string(i) + R"("}})");
      return Send(r).json["result"]["isError"].get<bool>();
    }));
  }
  int refused = 0;
  // Each bool adds 0 or 1, so the sum counts the refusals.
  for (auto& c : calls) refused += c.get();
  EXPECT_EQ(refused, 20);
  EXPECT_EQ(svc->Pending().size(), static_cast<size_t>(kMaxWaiting));
}

TEST_F(EndpointTest, AQuickDecisionIsNotForgottenByTheTracking) {
  // The registry tells of a decision before the call that made the proposal has
  // tracked it: the outcome stays.
  const ops::Caller mcp_caller{.Source = "mcp", .Actor = "Fast", .Local = true};
  // The proposal is made straight through the registry as an mcp caller, and a person rejects it
  // before the endpoint ever asks about it.
  ops::DoResult made = reg->Do({}, "demo.start", R"({"inst":"q"})", mcp_caller);
  ASSERT_TRUE(made.proposal.has_value());
  const ops::Caller person{.Source = "ui", .Actor = "本机", .Local = true};
  ASSERT_TRUE(reg->Reject(person, made.proposal->ID, "不要").ok());
  Req list;
  list.body = Call("tools/call", R"({"name":"proposal_status","arguments":{"id":")" +
                                     made.proposal->ID + R"("}})");
  EXPECT_NE(Text(Send(list).json["result"]).find("用户说：不要"), std::string::npos);
}

// Round trips cover plain ASCII, empty, non-ASCII, a leading space and a text that already looks
// encoded. Plain ASCII is sent as is, non-ASCII is wrapped, and malformed base64 inside the
// wrapper decodes to nothing.
TEST(McpHeaders, EncodeAndDecode) {
  for (std::string text : {"instance_start", "", "名字", " lead", "=?base64?x?="}) {
    std::string sent = EncodeHeader(text);
    EXPECT_EQ(decodeHeader(sent), text) << text;
  }
  EXPECT_EQ(EncodeHeader("instance_start"), "instance_start");
  EXPECT_TRUE(EncodeHeader("名字").starts_with("=?base64?"));
  EXPECT_FALSE(decodeHeader("=?base64?***?=").has_value());
  // validID accepts JSON numbers (negatives included) and strings, even with surrounding spaces.
  // It refuses null, booleans, objects, arrays and empty input.
  EXPECT_TRUE(validID(" 12 "));
  EXPECT_TRUE(validID("\"a\""));
  EXPECT_TRUE(validID("-1"));
  for (const char* bad : {"null", "true", "{}", "[]", ""}) EXPECT_FALSE(validID(bad)) << bad;
}

// loopbackAddr takes only IP literals (any 127.x or ::1, with or without a port), not the name
// localhost. loopbackHost also takes localhost in any case. loopbackOrigin needs an http or https
// scheme and a loopback host, and it refuses an origin whose host after "@" lies elsewhere.
TEST(McpHeaders, LoopbackRules) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:5555", "[::1]:80", "::1", "127.9.9.9"}) {
    EXPECT_TRUE(loopbackAddr(ok)) << ok;
  }
  for (const char* bad : {"192.168.1.2", "10.0.0.1:80", "localhost", ""}) {
    EXPECT_FALSE(loopbackAddr(bad)) << bad;
  }
  for (const char* ok : {"localhost", "LOCALHOST:27333", "127.0.0.1:27333", "[::1]:27333"}) {
    EXPECT_TRUE(loopbackHost(ok)) << ok;
  }
  for (const char* bad : {"example.com", "192.168.1.2:27333", "localhost.example"}) {
    EXPECT_FALSE(loopbackHost(bad)) << bad;
  }
  for (const char* ok : {"http://localhost:5173", "HTTPS://127.0.0.1", "http://[::1]:80/x"}) {
    EXPECT_TRUE(loopbackOrigin(ok)) << ok;
  }
  for (const char* bad : {"null", "file://localhost", "http://evil.example",
                          "http://127.0.0.1@evil.example", "http://"}) {
    EXPECT_FALSE(loopbackOrigin(bad)) << bad;
  }
}

}  // namespace
}  // namespace th::mcp::testing
