// A catalog over a temporary data root: the app package pointed at it, an instance
// manager over its servers folder (with its own event bus and short stop limits) and
// the registry made by catalog::New. Tests write server folders first, then call Build.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/paths.h"
#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/catalog/catalog.h"
#include "ops/error.h"
#include "ops/registry.h"
#include "platform/seal.h"
#include "platform/signals.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/json.h"
#include "util/log.h"
#include "web/front.h"
#include "web/server.h"

namespace th::ops::catalog::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const Caller kUI{.Source = "ui", .Actor = "本机", .Local = true};
inline const Caller kLAN{.Source = "lan", .Actor = "192.168.1.20", .Local = false};
inline const Caller kAssistant{
    .Source = "assistant", .Actor = "AI 助手", .Session = "s1", .Local = true};

using testsupport::FreePort;

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// The application log, collected for as long as the object lives.
class LogCollector {
 public:
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  util::LogCapture capture_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    text_ += line;
  }};
};

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUserSealKeyFile(dir_.path() / "seal.key");
    root_ = dir_.path() / "root";
    fs::create_directories(root_);
    ASSERT_TRUE(app::InitAt(root_.string()).ok());
  }
  void TearDown() override {
    if (front_) front_->Stop(std::chrono::seconds(10));
    front_.reset();
    web_.reset();
    // The manager's threads may still call the catalog's hooks: it goes first.
    mgr_.reset();
    reg_.reset();
    platform::SetUserSealKeyFile({});
  }

  // Writes a server folder "servers/<name>" with instance.json; `extra` adds members
  // to the settings object.
  fs::path Server(const std::string& name, OrderedJson extra = OrderedJson::object()) {
    OrderedJson s = {{"name", name},
                     {"core", "vanilla"},
                     {"mc", "1.20.1"},
                     {"javaMajor", 17},
                     {"javaPath", "/usr/bin/java"},
                     {"xmxMb", 1024},
                     {"xmsMb", 512},
                     {"launchTarget", "jar:server.jar"},
                     {"createdAt", "2024-05-01T08:30:00Z"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    fs::path dir = root_ / "servers" / name;
    fs::create_directories(dir);
    EXPECT_TRUE(util::WriteFile(dir / "instance.json", util::Dump(s)));
    return dir;
  }

  // A server folder that runs the fake game server on a free port.
  fs::path FakeServer(const std::string& name) {
    fs::path dir = Server(name, {{"javaPath", th::testing::FakeServerJava()}});
    fs::copy_file(th::testing::FakeServerJar(), dir / "server.jar");
    EXPECT_TRUE(util::WriteFile(dir / "eula.txt", "eula=true\n"));
    EXPECT_TRUE(util::WriteFile(dir / "server.properties",
                                "server-port=" + std::to_string(FreePort()) + "\n"));
    return dir;
  }

  // `more` completes the Env once the manager exists (for services made on it).
  void Build(const std::function<void(Env&)>& more = nullptr) {
    mgr_ = inst::NewManager(inst::ManagerOptions{.opener = mgr_opener_,
                                                 .has_display = [this] { return mgr_display_; },
                                                 .clock = mgr_clock_,
                                                 .port_wait_step = 10ms,
                                                 .bus = &bus_,
                                                 .stop_limit = 3000ms,
                                                 .stop_watch_step = 20ms,
                                                 .restart_limit = 15000ms,
                                                 .state_poll = 20ms});
    Env env{.Mgr = mgr_.get(), .Port = 27333, .Token = "0123456789abcdef0123456789abcdef"};
    if (more) more(env);
    reg_ = New(std::move(env));
  }

  DoResult Do(std::string_view op, std::string_view args, const Caller& c = kUI) {
    return reg_->Do({}, op, args, c);
  }
  // Runs an operation that must succeed and returns its value.
  OrderedJson Value(std::string_view op, std::string_view args, const Caller& c = kUI) {
    DoResult r = Do(op, args, c);
    EXPECT_TRUE(r.ok()) << op << ": " << (r.err ? r.err->message() : "");
    return r.value;
  }
  // One failing call: the operation, its arguments, the message and (when not 0) the code.
  struct Failure {
    std::string op, args, message;
    int code = 0;
  };
  void ExpectFailures(const std::vector<Failure>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.op + " " + c.args);
      DoResult r = Do(c.op, c.args);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->message(), c.message);
      if (c.code != 0) {
        EXPECT_EQ(CodeOf(*r.err), c.code);
      }
    }
  }
  std::shared_ptr<inst::Instance> Inst(std::string_view name) {
    auto got = mgr_->Get(name);
    EXPECT_TRUE(got.ok());
    return got ? *got : nullptr;
  }
  // Waits (generous bound) until a console line contains `text`.
  bool WaitLine(std::string_view name, std::string_view text) {
    auto in = Inst(name);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& l : in->Console->Lines()) {
        if (l.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits (a generous bound, not a speed check) until the server is in `state`.
  bool WaitState(std::string_view name, std::string_view state) {
    auto in = Inst(name);
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (in->Status() == state) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits for the task to end and returns its snapshot as the API shows it.
  OrderedJson WaitTask(const std::string& id) {
    OrderedJson t;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          t = Value("task.get", R"({"id":")" + id + R"("})");
          return t.value("ended", false);
        },
        60s));
    return t;
  }

  // The files under the test's folder (the data root among them) that hold `text`.
  std::vector<std::string> FilesHolding(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) continue;
      auto body = util::ReadFile(e.path());
      if (body && body->find(text) != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }

  // The HTTP API over the registry, on a port of its own; a client with the token.
  httplib::Client Serve() {
    platform::IgnoreBrokenPipe();
    web::Options options;
    options.token = kToken;
    web_ = web::New(*mgr_, *reg_, std::move(options));
    auto front = web::Front::Listen("127.0.0.1", 0);
    EXPECT_TRUE(front.ok());
    front_ = std::move(*front);
    EXPECT_TRUE(web_->Install(*front_));
    httplib::Client c("127.0.0.1", front_->port());
    c.set_read_timeout(30, 0);
    c.set_default_headers({{"X-Token", kToken}});
    return c;
  }

  testsupport::ScopedTempDir dir_;
  fs::path root_;
  events::Bus bus_;
  const util::Clock* mgr_clock_ = &util::WallClock();  // the manager's clock; set before Build
  // How the manager shows folders: the opener it runs and whether a desktop is there.
  std::string mgr_opener_ = "true";
  bool mgr_display_ = true;
  std::unique_ptr<inst::Manager> mgr_;
  std::unique_ptr<Registry> reg_;
  std::unique_ptr<web::Server> web_;
  std::unique_ptr<web::Front> front_;
};

}  // namespace th::ops::catalog::testing
