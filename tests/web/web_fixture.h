// A real HTTP server on 127.0.0.1 around a spy registry, a temporary data root and an
// instance manager, for the tests of the web package.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/paths.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/registry.h"
#include "platform/signals.h"
#include "support/scoped_temp_dir.h"
#include "web/front.h"
#include "web/server.h"

namespace th::web::testing {

// What the spy operations saw: one row per run.
struct Call {
  std::string op;
  std::string args;
  ops::Caller caller;
};

class Spy {
 public:
  void Note(const std::string& op, const ops::Caller& c, const ops::Args& a) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{op, a.text(), c});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
};

// An operation that records its call and returns {"op": name}.
inline ops::Op SpyOp(std::string name, Spy* spy, bool local_only = false) {
  ops::Op op;
  op.Name = name;
  op.Title = "测试操作 " + name;
  op.Level = ops::Level::R;
  op.LocalOnly = local_only;
  if (local_only) op.LocalMsg = "只能在这台电脑上做";
  op.Run = [spy, name](const ops::Context&, const ops::Caller& c,
                       const ops::Args& a) -> ops::Output {
    spy->Note(name, c, a);
    return OrderedJson{{"op", name}};
  };
  return op;
}

struct Served {
  std::unique_ptr<Front> front;
  int port = 0;
};

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::IgnoreBrokenPipe();
    ASSERT_TRUE(app::InitAt(dir_.str()));
    mgr_ = inst::NewManager();
    registry_ = std::make_unique<ops::Registry>(nullptr);
  }
  void TearDown() override { StopServer(); }

  // Registers the spy operations (every name) and starts the server.
  void StartServer(const std::vector<std::string>& op_names, Options options = {}) {
    for (const auto& n : op_names) {
      registry_->Register(
          SpyOp(n, &spy_, n == "host.openpath" || n == "host.pickdir" || n == "instance.opendir"));
    }
    StartWith(std::move(options));
  }
  void StartWith(Options options, FrontOptions front_options = {}) {
    if (options.token.empty()) options.token = kToken;
    server_ = New(*mgr_, *registry_, std::move(options));
    served_ = std::make_unique<Served>();
    auto front = Front::Listen("0.0.0.0", 0, std::move(front_options));
    ASSERT_TRUE(front) << front.error().message();
    served_->front = std::move(*front);
    served_->port = served_->front->port();
    ASSERT_TRUE(server_->Install(*served_->front));
  }
  void StopServer() {
    if (!served_) return;
    served_->front->Stop(std::chrono::seconds(10));
    served_.reset();
  }

  // Connections the server holds open now.
  int OpenConnections() const { return served_->front->OpenConnections(); }

  // True when the server closed every connection within a generous bound without being
  // stopped: no stream was left waiting on a client that had gone.
  bool AllConnectionsClose() {
    for (int i = 0; i < 1000 && OpenConnections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return OpenConnections() == 0;
  }

  // A client of the server over 127.0.0.1 with the API token in X-Token.
  httplib::Client Client(bool with_token = true) {
    httplib::Client c("127.0.0.1", served_->port);
    c.set_read_timeout(5, 0);
    if (with_token) c.set_default_headers({{"X-Token", kToken}});
    return c;
  }

  // One request with the API token; a body goes as JSON.
  httplib::Result Send(const std::string& method, const std::string& target,
                       const std::string& body = "") {
    auto cli = Client();
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.body = body;
    req.headers = {{"X-Token", kToken}};
    if (!body.empty()) req.set_header("Content-Type", "application/json");
    return cli.send(req);
  }

  // Starts the server with a spy operation under every name the route table runs, and
  // the server "s"; patterns_ then holds every route pattern. The names are learnt from
  // the table itself: each route asked of an empty registry answers 404 with the name
  // of its operation.
  void StartWithEveryOperation();

  static std::pair<std::string, std::string> Split(const std::string& pattern) {
    size_t blank = pattern.find(' ');
    return {pattern.substr(0, blank), pattern.substr(blank + 1)};
  }

  std::shared_ptr<inst::Instance> AddInstance(const std::string& name) {
    inst::Settings s;
    s.Name = name;
    auto in = std::make_shared<inst::Instance>(s, (dir_.path() / "servers" / name).string());
    EXPECT_TRUE(mgr_->Add(in));
    return in;
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

  testsupport::ScopedTempDir dir_;
  std::unique_ptr<inst::Manager> mgr_;
  std::unique_ptr<ops::Registry> registry_;
  Spy spy_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Served> served_;
  std::vector<std::string> patterns_;
};

// The pattern's path with every "{x}" replaced by `value` and a subtree ending filled in.
std::string PathOf(std::string_view path, std::string_view value);

// The JSON body of a reply; a missing reply or a body that is no JSON fails the test.
Json Body(const httplib::Result& r);

// A non-loopback IPv4 address of this computer, or "" when it has none.
std::string LANAddress();

}  // namespace th::web::testing
