// The MCP endpoint below HTTP, as the front hands it a request: one request at a time,
// with its headers, peer and a body the test can hold while the endpoint reads it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "ai/service.h"
#include "mcp/endpoint.h"
#include "mcp/memory_keys.h"
#include "mcp/message.h"
#include "mcp/service.h"
#include "ops/demo_ops.h"
#include "ops/registry.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::mcp::testing {

using namespace std::chrono_literals;

// One HTTP request as the front sees it.
struct Req {
  std::string method = "POST";
  std::string peer = "127.0.0.1";
  std::map<std::string, std::string> headers;
  std::string body;
  // Runs before each piece of the body is handed over, with the bytes handed over so far.
  std::function<void(size_t delivered)> reading;
};

struct Got {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  OrderedJson json;
};

class EndpointTest : public ::testing::Test {
 protected:
  // The body is handed over in pieces of this size.
  static constexpr size_t kPiece = 64 * 1024;
  void SetUp() override {
    ops::testing::RegisterDemo(reg.get(), &seen);
    svc = New(Options{.reg = reg.get(),
                      .dir = DataDir(tmp.path()),
                      .keys = keys,
                      .version = "3.1.1",
                      .clock = &clock});
    ASSERT_TRUE(svc->SetEnabled(true).ok());
    token = keys->values[kTokenName];
  }

  Got Send(Req r) {
    if (!r.headers.count("Host")) r.headers["Host"] = "127.0.0.1:27333";
    if (!r.headers.count("Authorization")) r.headers["Authorization"] = "Bearer " + token;
    bool read = false;
    HttpIn in{.method = r.method,
              .peer = r.peer,
              .header =
                  [&](std::string_view name) {
                    if (onHeader) onHeader();
                    for (const auto& [k, v] : r.headers) {
                      if (util::EqualFoldASCII(k, name)) return v;
                    }
                    return std::string();
                  },
              .read = [&, delivered = size_t{0}](char* dst, size_t n) mutable -> Result<size_t> {
                read = true;
                if (r.reading) r.reading(delivered);
                const size_t piece = std::min({n, kPiece, r.body.size() - delivered});
                r.body.copy(dst, piece, delivered);
                delivered += piece;
                return piece;
              }};
    HttpOut out = Serve(*svc, in);
    Got g{.status = out.status, .body = out.body};
    for (auto& [k, v] : out.headers) g.headers[k] = v;
    if (!out.body.empty()) {
      auto j = util::ParseOrderedJSON(out.body);
      EXPECT_TRUE(j.ok()) << out.body;
      if (j) g.json = *j;
    }
    bodyRead = read;
    return g;
  }
  // Send as a function, for helpers that send from threads of their own.
  std::function<Got(Req)> sender() {
    return [this](Req r) { return Send(std::move(r)); };
  }
  // A legacy-path request body.
  static std::string Call(std::string_view method, std::string_view params = "{}",
                          std::string_view id = "1") {
    return fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{}}})", id, method,
                       params);
  }
  // A "2026-07-28" request with its headers.
  Req Modern(std::string method, std::string params_extra = "", std::string name = "") {
    Req r;
    r.headers["MCP-Protocol-Version"] = "2026-07-28";
    r.headers["Mcp-Method"] = method;
    if (!name.empty()) r.headers["Mcp-Name"] = name;
    r.body = fmt::format(
        R"({{"jsonrpc":"2.0","id":7,"method":"{}","params":{{{}"_meta":{{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{{}},"io.modelcontextprotocol/clientInfo":{{"name":"Tester"}}}}}}}})",
        method, params_extra);
    return r;
  }
  static std::string Text(const OrderedJson& result) { return result["content"][0]["text"]; }

  testsupport::ScopedTempDir tmp;
  util::FakeClock clock{util::SysTime{} + 1000h};
  std::shared_ptr<ops::Registry> reg = std::make_shared<ops::Registry>(nullptr, clock);
  ops::testing::Seen seen;
  std::shared_ptr<MemoryKeys> keys = std::make_shared<MemoryKeys>();
  std::shared_ptr<Service> svc;
  std::string token;
  std::atomic<bool> bodyRead = false;
  // Called whenever the endpoint asks for a header, before the body is read and while it
  // handles the messages.
  std::function<void()> onHeader;
};

}  // namespace th::mcp::testing
