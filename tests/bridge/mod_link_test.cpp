// The program's client against the mod's own link port, run by the Java harness over a
// fake voice server with two players, on a folder prepared by EnsureConfig.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bridge/config.h"
#include "bridge/free_port_config.h"
#include "bridge/link.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"

namespace th::bridge {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// The harness's output, collected on a thread of its own.
class OutputLines {
 public:
  explicit OutputLines(int fd)
      : thread_([this, fd] {
          platform::LineReader reader(fd);
          std::string line;
          while (reader.Next(&line)) {
            std::lock_guard lock(mu_);
            lines_.push_back(line);
          }
        }) {}
  ~OutputLines() { thread_.join(); }
  // The first line containing all of `parts`, in order; empty when none.
  std::string Find(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(mu_);
    for (const std::string& l : lines_) {
      size_t at = 0;
      bool all = true;
      for (std::string_view p : parts) {
        at = l.find(p, at);
        if (at == std::string::npos) {
          all = false;
          break;
        }
        at += p.size();
      }
      if (all) return l;
    }
    return "";
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST(ModLink, AToneReachesBothPlayersAndTheEndIsLogged) {
  testsupport::ScopedTempDir tmp;
  auto cfg = testsupport::EnsureBridgeConfigOnFreePort(tmp.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto proc = platform::StartProcess(
      {.program = TH_JAVA,
       .args = {"-cp", TH_BRIDGE_CLASSPATH, "dev.tarnhold.duravuravad.Harness", "serve",
                ConfigPath(tmp.path()).string()},
       .env = platform::CurrentEnvironment(),
       .stdin_pipe = true});
  ASSERT_TRUE(proc) << proc.error().message();
  OutputLines out((*proc)->output_fd());
  struct Reap {
    platform::Process* p;
    ~Reap() {
      p->CloseInput();
      if (!p->WaitFor(20s)) {
        (void)p->Kill();
        p->Wait();
      }
    }
  } reap{proc->get()};
  ASSERT_TRUE(Eventually([&] { return !out.Find({"READY "}).empty(); }, 60s)) << out.All();
  EXPECT_EQ(out.Find({"READY "}), "READY " + std::to_string(cfg->config.Port)) << out.All();

  auto link = Client::Start({.Dir = tmp.path(), .Name = "Tarnhold：测试"});
  ASSERT_TRUE(Eventually([&] { return link->State().Phase == kLive; })) << out.All();
  // 3 s of a 1 kHz tone in 20 ms blocks, paced like a capture.
  std::vector<int16_t> block(960);
  auto next = std::chrono::steady_clock::now();
  int queued = 0;
  for (int n = 0; n < 150; ++n) {
    for (int i = 0; i < 960; ++i) {
      block[i] = static_cast<int16_t>(
          std::lround(8000 * std::sin(2 * M_PI * 1000 * (n * 960 + i) / 48000.0)));
    }
    queued += link->Send(block) ? 1 : 0;
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  EXPECT_EQ(queued, 150);
  // Both ends keep their delay bounded: a side that falls behind (on a busy machine) drops
  // the oldest blocks and counts them. So every block is accounted for, not a share of
  // them: the client wrote it or dropped it; the mod played it to every listener or
  // dropped it.
  ASSERT_TRUE(Eventually([&] {
    auto s = link->State();
    return s.Sent + s.Dropped == 150;
  })) << out.All();
  const uint64_t written = link->State().Sent;
  EXPECT_GT(written, 0u);
  ASSERT_TRUE(Eventually([&] {
    auto s = link->State().Status;
    return s && s->Received == written;
  })) << out.All();
  link->Stop("测试结束");
  EXPECT_FALSE(link->Err());
  ASSERT_TRUE(Eventually([&] { return !out.Find({"广播连接已断开"}).empty(); })) << out.All();
  (*proc)->CloseInput();
  ASSERT_TRUE((*proc)->WaitFor(20s)) << out.All();

  EXPECT_NE(out.Find({"广播连接已建立：「Tarnhold：测试」", "当前听众 2 位"}), "") << out.All();
  EXPECT_NE(out.Find({"广播连接已断开：「Tarnhold：测试」，原因：对方结束了广播（测试结束）",
                      "本次共收到 " + std::to_string(written) + " 帧"}),
            "")
      << out.All();
  const std::string counts = out.Find({"link received "});
  ASSERT_FALSE(counts.empty()) << out.All();
  unsigned received = 0, played = 0, sent = 0, dropped = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "link received %u played %u sent %u dropped %u", &received,
                        &played, &sent, &dropped),
            4)
      << counts;
  EXPECT_EQ(received, written) << counts;
  EXPECT_EQ(sent, played) << counts;
  EXPECT_EQ(played + dropped, received) << counts;
  EXPECT_GT(sent, 0u) << counts;
  for (std::string_view player : {"Alex", "Steve"}) {
    const std::string line = out.Find({"received ", player, " "});
    ASSERT_FALSE(line.empty()) << out.All();
    EXPECT_EQ(std::stoul(line.substr(line.rfind(' ') + 1)), sent) << line << "\n" << counts;
  }
  EXPECT_EQ(out.Find({cfg->config.Token}), "");  // the token never reaches a log line
}

}  // namespace
}  // namespace th::bridge
