// A link whose threads the system will not start fails with a sentence the user can read,
// is tried again like any failed attempt or gives up, and nothing waits for ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "bridge/fake_mod.h"
#include "bridge/link.h"
#include "bridge/link_fixture.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/thread_start.h"

namespace th::bridge {
namespace {

using testsupport::Eventually;

bool Logged(std::mutex& mu, const std::vector<std::string>& logs, const std::string& line) {
  std::lock_guard lock(mu);
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

TEST(ClientThreads, WithoutItsOwnThreadTheLinkGivesUpAtOnceAndStopReturns) {
  testsupport::ScopedTempDir tmp;
  FakeMod mod([](FakePeer& peer, int) { GreetAndListen(peer); });
  mod.Prepare(tmp.path());
  std::vector<std::string> logs;
  std::mutex logs_mu;
  util::ThreadStartFailure failure(0);
  auto link = Client::Start(Quick(tmp.path(), &logs, &logs_mu));
  const std::string want = "没能开始连接桥接模组：" + util::ThreadStartError().message();
  EXPECT_TRUE(link->Done().stop_requested());
  ASSERT_TRUE(link->Err());
  EXPECT_EQ(link->Err()->message(), want);
  const State s = link->State();
  EXPECT_EQ(s.Phase, kStopped);
  EXPECT_EQ(s.LastError, want);
  EXPECT_TRUE(Logged(logs_mu, logs, "放弃连接桥接模组：" + want));
  link->Stop("x");  // returns: there is no thread to wait for
  link.reset();
  EXPECT_EQ(mod.connections(), 0);
  EXPECT_EQ(failure.refused(), 1);
}

TEST(ClientThreads, AConnectionWhoseReaderCannotStartIsNeverLiveAndIsTriedAgain) {
  testsupport::ScopedTempDir tmp;
  FakeMod mod([](FakePeer& peer, int) { GreetAndListen(peer); });
  mod.Prepare(tmp.path());
  std::vector<std::string> logs;
  std::mutex logs_mu;
  util::ThreadStartFailure failure(1);  // the link's own thread only
  auto link = Client::Start(Quick(tmp.path(), &logs, &logs_mu));
  const std::string reason = "没能开始读桥接模组发来的数据：" + util::ThreadStartError().message();
  ASSERT_TRUE(Ended(*link));
  ASSERT_TRUE(link->Err());
  EXPECT_EQ(link->Err()->message(), reason + "（桥接模组可能没有加载，或者音乐共享端口没打开）");
  EXPECT_TRUE(Logged(logs_mu, logs, reason + "；100ms 后重连"));
  EXPECT_GT(mod.connections(), 1);
  EXPECT_GT(failure.refused(), 1);
  const State s = link->State();
  EXPECT_EQ(s.Phase, kStopped);
  EXPECT_EQ(s.Sent, 0u);
  EXPECT_FALSE(link->Send(std::vector<int16_t>(kFrameSamples)));
  link->Stop("x");
}

TEST(ClientThreads, ALiveLinkWhoseNextReaderCannotStartKeepsTryingUntilStop) {
  testsupport::ScopedTempDir tmp;
  FakeMod mod([](FakePeer& peer, int n) {
    if (n > 1) return GreetAndListen(peer);
    if (Greet(peer)) peer.Write(kEnd, "重载配置");
  });
  mod.Prepare(tmp.path());
  util::ThreadStartFailure failure(2);  // the link's thread and the first reader
  auto link = Client::Start(Quick(tmp.path()));
  const std::string reason = "没能开始读桥接模组发来的数据：" + util::ThreadStartError().message();
  EXPECT_TRUE(Eventually([&] { return mod.connections() > 3; }));
  const State s = link->State();
  EXPECT_EQ(s.Phase, kRetrying);
  EXPECT_EQ(s.LastError, reason);
  EXPECT_GE(s.Connects, 2);  // greeted every time, live the first time only
  EXPECT_FALSE(link->Err());
  link->Stop("x");
  EXPECT_TRUE(link->Done().stop_requested());
  EXPECT_EQ(link->State().Phase, kStopped);
}

}  // namespace
}  // namespace th::bridge
