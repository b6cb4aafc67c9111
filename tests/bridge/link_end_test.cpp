// The mod's own END or ERROR, sent while the client is writing audio, is what the link
// reports and what decides whether it is tried again, whichever side noticed first.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "bridge/fake_mod.h"
#include "bridge/link.h"
#include "bridge/link_fixture.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"

namespace th::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Offers blocks to a link from a thread of its own, paced like a busy capture, until it
// is destroyed; joined on every path out of a test.
class Feeder {
 public:
  explicit Feeder(Client& link)
      : thread_([this, &link] {
          const std::vector<int16_t> block(kFrameSamples, 7);
          while (!stop_.load()) {
            (void)link.Send(block);
            std::this_thread::sleep_for(200us);  // pacing only
          }
        }) {}
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: started when the flag exists
};

// Each case runs this many links: the writer meets the closed connection before the
// reader has read the mod's last frame in a share of them only.
constexpr int kRounds = 30;

TEST(ClientEnd, TheModsEndOrErrorWhileBlocksAreWrittenIsTheReasonAndCodes2And4AreFinal) {
  struct Case {
    uint8_t type;
    std::string payload;
    std::string want;
    bool final;
  } cases[] = {
      {kEnd, "服务器正在重启", "桥接模组结束了连接：服务器正在重启", false},
      {kError, ErrorPayload(2, "协议版本不支持：收到 1，模组支持 2"),
       "桥接模组拒绝了连接：错误码 2（协议版本不支持）：协议版本不支持：收到 1，模组支持 2", true},
      {kError, ErrorPayload(4, "PCM 帧太短"),
       "桥接模组拒绝了连接：错误码 4（协议错误）：PCM 帧太短", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    int wrong = 0, samples = 0;
    std::string first_wrong;
    for (int round = 0; round < kRounds; ++round) {
      testsupport::ScopedTempDir tmp;
      std::vector<std::string> logs;
      std::mutex logs_mu;
      // The connection the mod ends (its number) and the log lines written before it did.
      std::atomic<int> said_on{0};
      size_t said_after_lines = 0;
      // The first connection that streams ends after a few blocks, the mod closing its
      // socket at once with the client's later blocks unread; later ones stay.
      FakeMod mod([&](FakePeer& peer, int n) {
        if (said_on.load() != 0) return GreetAndListen(peer);
        if (!Greet(peer)) return;
        for (int pcm = 0; pcm < 3;) {
          auto f = peer.Read();
          if (!f) return;
          if (f->type == kPCM) ++pcm;
        }
        {
          std::lock_guard lock(logs_mu);
          said_after_lines = logs.size();
        }
        said_on = n;
        peer.Write(c.type, c.payload);
        peer.HangUp();
      });
      mod.Prepare(tmp.path());
      Options o = Quick(tmp.path(), &logs, &logs_mu);
      o.readIdle = 30s;  // the fake mod answers no PING: a starved test must not time out
      auto link = Client::Start(o);
      {
        Feeder feeder(*link);
        // Given up, or dialled again after the mod's word.
        EXPECT_TRUE(Eventually([&] {
          return link->Done().stop_requested() ||
                 (said_on.load() != 0 && mod.connections() > said_on.load());
        }));
      }
      link->Stop("");
      // A round whose link never streamed (a greeting that timed out on a starved
      // machine, say) is no sample.
      if (said_on.load() == 0) continue;
      ++samples;
      std::string got = "(no reason logged)";
      {
        std::lock_guard lock(logs_mu);
        // The line the link logged when the connection the mod ended was lost.
        constexpr std::string_view kRetry = "；100ms 后重连";
        for (size_t i = said_after_lines; i < logs.size(); ++i) {
          if (logs[i].ends_with(kRetry)) {
            got = "(tried again) " + logs[i].substr(0, logs[i].size() - kRetry.size());
            if (!c.final) got = got.substr(std::string_view("(tried again) ").size());
            break;
          }
          if (c.final && logs[i].starts_with("放弃连接桥接模组：")) {
            got = logs[i].substr(std::string_view("放弃连接桥接模组：").size());
            break;
          }
        }
      }
      if (c.final && got == c.want) {
        EXPECT_TRUE(link->Err() && link->Err()->message() == c.want);
        EXPECT_EQ(link->State().Phase, kStopped);
      }
      if (got != c.want) {
        if (++wrong == 1) first_wrong = got;
      }
    }
    EXPECT_GT(samples, kRounds / 2);
    EXPECT_EQ(wrong, 0) << "links with another reason: " << wrong << " of " << samples
                        << "; the first: " << first_wrong;
  }
}

TEST(ClientEnd, AModThatStopsReadingWithoutAWordEndsTheLinkWithTheWritesFailure) {
  testsupport::ScopedTempDir tmp;
  std::atomic<bool> release{false};
  FakeMod mod([&](FakePeer& peer, int n) {
    if (n > 1) return GreetAndListen(peer);
    if (!Greet(peer)) return;
    while (!release.load()) std::this_thread::sleep_for(10ms);  // reads nothing, says nothing
  });
  SetAtExit release_at_end{release};
  mod.Prepare(tmp.path());
  std::vector<std::string> logs;
  std::mutex logs_mu;
  Options o = Quick(tmp.path(), &logs, &logs_mu);
  o.writeIdle = 200ms;
  o.readIdle = 60s;
  auto link = Client::Start(o);
  {
    Feeder feeder(*link);
    EXPECT_TRUE(Eventually([&] { return link->State().Connects >= 2; }));
  }
  EXPECT_FALSE(link->Err());
  link->Stop("");
  // The line logged when the first live connection was lost (later attempts on a starved
  // machine may fail otherwise and change LastError).
  std::lock_guard lock(logs_mu);
  auto live = std::find_if(logs.begin(), logs.end(),
                           [](const std::string& l) { return l.starts_with("已连上桥接模组"); });
  ASSERT_NE(live, logs.end());
  auto lost =
      std::find_if(live, logs.end(), [](const std::string& l) { return l.ends_with("后重连"); });
  ASSERT_NE(lost, logs.end());
  EXPECT_EQ(*lost, "发送失败：超时；100ms 后重连");
}

}  // namespace
}  // namespace th::bridge
