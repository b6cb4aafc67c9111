// Requests over the link: ids, matching, refusals, waits and a link lost in flight; and
// the check that the token only goes to a listener of the server itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client_fixture.h"
#include "fixtures/fakecompanion.h"
#include "platform/port_owners.h"
#include "platform/process.h"
#include "util/files.h"

namespace th::companion {
namespace {

using namespace testing;

OrderedJson LastRequest(testsupport::FakeCompanion& fake) {
  auto r = fake.Received(kRequest);
  return r.empty() ? OrderedJson() : *util::ParseOrderedJSON(r.back().payload);
}

TEST_F(ClientTest, RequestsAreNumberedAndTheirIdAndOpAreTheClients) {
  auto c = StartLive(Opts());
  auto r = c->Request({}, "say", {{"id", 99}, {"op", "evil"}, {"text", "你好"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(LastRequest(*fake_), (OrderedJson{{"id", 1}, {"op", "say"}, {"text", "你好"}}));
  auto spawn = c->Call({}, "spawn", {{"name", "Bob"}}, [](const OrderedJson& body) -> Status {
    auto comp = DecodeCompanion(body.at("info"));
    if (!comp) return comp.error();
    if (comp->name != "Bob") return Error("name");
    return Ok();
  });
  ASSERT_TRUE(spawn) << spawn.error().message();
  EXPECT_EQ(LastRequest(*fake_)["id"], 2);
  EXPECT_EQ(spawn->body["info"]["name"], "Bob");
}

TEST_F(ClientTest, RefusalsAndUnreadableRepliesAreErrors) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.op_errors["spawn"] = "limit"; });
  auto c = StartLive(Opts());
  auto refused = c->Call({}, "spawn", {{"name", "Bob"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "伙伴数量到上限了");
  ASSERT_NE(refused.error().DetailOf<OpError>(), nullptr);
  EXPECT_EQ(refused.error().DetailOf<OpError>()->Reply.code, "limit");
  auto unknown = c->Call({}, "dance", OrderedJson::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "伙伴模组不认识这个指令（可能要更新模组）");
  auto unreadable = c->Call({}, "status", OrderedJson::object(),
                            [](const OrderedJson&) -> Status { return Error("缺了 info"); });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "伙伴模组的回复读不懂：缺了 info");
}

TEST_F(ClientTest, ARequestWithoutALinkFailsAtOnce) {
  WriteConfig("enabled=false\n");
  auto c = Start(Opts());
  auto r = c->Request({}, "say", OrderedJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "伙伴模组还没连上");
}

TEST_F(ClientTest, ALateResponseTimesOutAndIsDroppedWhenItComes) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.hold_responses = true; });
  Options o = Opts();
  o.timings.requestWait = 1000ms;
  auto c = StartLive(std::move(o));
  auto r = c->Request({}, "say", OrderedJson::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "伙伴模组 1s 没有回复（服务器可能很卡）。这条指令可能已经执行，也可能没有。");
  // The response comes once the request has timed out (pings may follow it).
  ASSERT_TRUE(Eventually([&] { return fake_->ReleaseResponses() == 1; }));
  fake_->EditScript([](testsupport::FakeScript& s) { s.hold_responses = false; });
  ASSERT_TRUE(Eventually([&] {
    for (const auto& f : fake_->Frames()) {
      if (!f.in && f.type == kResponse) return true;
    }
    return false;
  }));
  auto next = c->Request({}, "say", OrderedJson::object());
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(ResponseID(*next), 2);
  EXPECT_EQ(c->State().Connects, 1);
}

TEST_F(ClientTest, ALinkLostInFlightAnswersTheWaitingRequest) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.response_delay = 60s; });
  Options o = Opts();
  o.timings.requestWait = 60s;  // the loss of the link answers, however late it comes
  auto c = StartLive(std::move(o));
  std::thread dropper([&] {
    EXPECT_TRUE(Eventually([&] { return !fake_->Received(kRequest).empty(); }));
    fake_->Drop();
  });
  auto r = c->Request({}, "goto", {{"x", 1}});
  dropper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "还没收到回复，和伙伴模组的连接就断了（伙伴模组关闭了连接）。这条指令可能已经执行，也可"
            "能没有。");
}

// Holds the client's reader inside OnEvent until opened.
class ReaderGate {
 public:
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return held_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// On every way out of a test: opens the gate, halts the client (so that no request waits
// for a response that will not come) and joins the threads.
struct Joiner {
  std::shared_ptr<ReaderGate> gate;
  std::shared_ptr<Client> client;
  std::vector<std::thread> threads;
  ~Joiner() {
    gate->Open();
    if (client) client->halt("测试结束");
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

TEST_F(ClientTest, WritesThatFailOnALinkTheModEndedLeaveTheModsReason) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.response_delay = 60s; });
  Options o = Opts();
  o.timings.ping = 1ms;
  o.timings.readIdle = 60s;
  o.timings.requestWait = 60s;
  auto gate = std::make_shared<ReaderGate>();
  o.OnEvent = [gate](const Event&) { gate->Hold(); };
  auto c = StartLive(std::move(o));
  ASSERT_TRUE(c);
  Result<Response> in_flight = Error("");
  Result<Response> second = Error("");
  Joiner joiner{.gate = gate, .client = c};
  joiner.threads.emplace_back([&] { in_flight = c->Request({}, "goto", {{"x", 1}}); });
  ASSERT_TRUE(Eventually([&] { return fake_->Received(kRequest).size() == 1; }));
  // The reader stops at an event; the mod then ends the link while pings and a second
  // request are still being written.
  ASSERT_TRUE(fake_->SendEvent({{"event", "companion_spawned"}, {"companion", 1}}));
  ASSERT_TRUE(gate->WaitHeld());
  // No new link takes the second request, however late its thread runs.
  fake_->EditScript([](testsupport::FakeScript& s) { s.silent_hello = true; });
  ASSERT_TRUE(fake_->End("维护"));
  ASSERT_TRUE(Eventually([&] { return !fake_->HasControl(); }));
  joiner.threads.emplace_back([&] { second = c->Request({}, "say", OrderedJson::object()); });
  // Room for the writes to fail before the reader reads why the link ended; what the
  // caller sees must not depend on who notices first.
  std::this_thread::sleep_for(300ms);
  gate->Open();
  for (auto& t : joiner.threads) t.join();
  const std::string reason = "伙伴模组结束了连接：维护";
  ASSERT_TRUE(Eventually([&] { return !rec_->Copy(rec_->downs).empty(); }));
  EXPECT_EQ(rec_->Copy(rec_->downs)[0], reason);
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().message(), "还没收到回复，和伙伴模组的连接就断了（" + reason +
                                             "）。这条指令可能已经执行，也可能没有。");
  // The second request went out before the mod's reset came back, or not at all.
  ASSERT_FALSE(second);
  const std::string said = second.error().message();
  EXPECT_TRUE(said == "指令没发出去：" + reason ||
              said.find("（" + reason + "）") != std::string::npos || said == "伙伴模组还没连上")
      << said;
}

TEST_F(ClientTest, AWaitingRequestEndsWithTheCallerOrTheClient) {
  fake_->EditScript([](testsupport::FakeScript& s) { s.response_delay = 5000ms; });
  Options o = Opts();
  o.timings.requestWait = 30s;
  auto c = StartLive(std::move(o));
  std::stop_source caller;
  std::thread canceller([&] {
    EXPECT_TRUE(Eventually([&] { return fake_->Received(kRequest).size() == 1; }));
    caller.request_stop();
  });
  auto cancelled = c->Request(caller.get_token(), "say", OrderedJson::object());
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled));

  std::thread halter([&] {
    EXPECT_TRUE(Eventually([&] { return fake_->Received(kRequest).size() == 2; }));
    c->halt("再见");
  });
  auto halted = c->Request({}, "say", OrderedJson::object());
  halter.join();
  ASSERT_FALSE(halted);
  // Either the stop or the link's end answers first; both say the request is gone.
  EXPECT_TRUE(halted.error().message() == "已停止连接伙伴模组" ||
              halted.error().message().starts_with("还没收到回复"))
      << halted.error().message();
}

TEST_F(ClientTest, ARequestTooLongForAFrameIsRefused) {
  auto c = StartLive(Opts());
  auto r = c->Request({}, "say", {{"text", std::string(70000, 'x')}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("指令太长：")) << r.error().message();
  EXPECT_TRUE(fake_->Received(kRequest).empty());
  EXPECT_TRUE(c->Request({}, "say", OrderedJson::object()));
}

// The mod's stand-in as a process of its own, in a process group of its own.
class OtherProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    ASSERT_TRUE(bridge::WriteFileAtomic(
        ConfigPath(dir_.path()),
        "enabled=true\nport=" + std::to_string(port_) + "\ntoken=" + kToken + "\n"));
    auto p = platform::StartProcess({.program = th::testing::FakeCompanionPath(),
                                     .args = {"--dir", dir_.str()},
                                     .stdin_pipe = true,
                                     .output_pipe = false});
    ASSERT_TRUE(p) << p.error().message();
    proc_ = std::move(*p);
    ASSERT_TRUE(Eventually([&] { return !platform::portOwners(port_, false).empty(); }));
  }
  void TearDown() override {
    for (auto& c : clients_) {
      c->halt("x");
      EXPECT_TRUE(c->WaitDone(10s));
    }
    if (proc_) {
      (void)proc_->Kill();
      proc_->Wait();
    }
  }
  std::string Log() { return util::ReadFile(dir_.path() / "fakecompanion.log").value_or(""); }
  // A client halted and waited for on every way out of the test.
  std::shared_ptr<Client> Start(const Options& o) {
    auto c = Client::Start(o);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    clients_.push_back(*c);
    return *c;
  }

  testsupport::ScopedTempDir dir_;
  int port_ = 0;
  std::shared_ptr<platform::Process> proc_;
  std::vector<std::shared_ptr<Client>> clients_;
};

TEST_F(OtherProcess, AListenerOfAnotherProcessGetsNoToken) {
  auto logs = std::make_shared<Recorder>();
  Options o{.Dir = dir_.str(), .Name = "Tarnhold 3.1.1", .timings = FastTimings()};
  o.timings.quickDelay = 1ms;
  o.Logf = [logs](const std::string& line) {
    std::lock_guard lock(logs->mu);
    logs->logs.push_back(line);
  };
  const int self = platform::SelfPid();
  o.CheckPort = [self](int port) { return platform::tokenPortCheck(port, self); };
  auto c = Start(o);
  ASSERT_TRUE(c);
  const std::string refusal = "端口 " + std::to_string(port_) + " 不是这台服务器开的，没有发令牌";
  // The 1st and the 30th attempt are logged: 30 connections, and not one greeting.
  ASSERT_TRUE(Eventually([&] { return logs->Count(logs->logs, refusal + "；0s 后重连") == 2; }));
  EXPECT_EQ(c->State().LastError, refusal);
  c->halt("x");
  ASSERT_TRUE(c->WaitDone(10s));
  EXPECT_EQ(Log().find("HELLO"), std::string::npos) << Log();

  // The process that holds the port is the one the token is for.
  const int owner = proc_->pid();
  o.CheckPort = [owner](int port) -> Status {
    if (platform::portHeldBy(port, owner)) return Ok();
    return Error("不是");
  };
  auto ok = Start(o);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(Eventually([&] { return ok->State().phase == Phase::kLive; }));
  EXPECT_NE(
      Log().find(std::string("recv HELLO protocol=1 token=") + kToken + " name=Tarnhold 3.1.1"),
      std::string::npos)
      << Log();
}

}  // namespace
}  // namespace th::companion
