// A broadcast end to end: a real per-program capture from the tests' sound server, the
// voice-bridge mod's own classes serving the link over a fake voice server with two
// players, and the service between them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bridge/free_port_config.h"
#include "musicshare/broadcast.h"
#include "musicshare/broadcast_fixture.h"
#include "platform/process.h"
#include "support/zip_writer.h"

namespace th::musicshare::testing {
namespace {

const fs::path kServerDir = TH_SOUND_SERVER_DIR;
std::string serverAddress() { return "unix:" + (kServerDir / "native").string(); }

// A child that runs until the test ends.
class Child {
 public:
  explicit Child(platform::ProcessSpec launch) {
    auto p = platform::StartProcess(launch);
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) proc_ = std::move(*p);
  }
  ~Child() {
    if (proc_ == nullptr) return;
    (void)proc_->Kill();
    proc_->Wait();
  }
  uint32_t pid() const { return proc_ ? static_cast<uint32_t>(proc_->pid()) : 0; }
  // Waits for the child to end; true when it ended with status 0.
  bool Finish() {
    if (proc_ == nullptr) return false;
    const platform::ExitStatus st = proc_->Wait();
    proc_.reset();
    return st.code == 0;
  }

 private:
  std::unique_ptr<platform::Process> proc_;
};

class LiveTest : public MusicServiceTest {
 protected:
  static void SetUpTestSuite() {
    setenv("PULSE_SERVER", serverAddress().c_str(), 1);
    setenv("PULSE_COOKIE", (kServerDir / "client-cookie").c_str(), 1);
  }
};

TEST_F(LiveTest, AProgramsSoundReachesTheModsTwoPlayers) {
  fs::path dir = addServer("s1");
  insts_->SetStatus("s1", "running");
  fs::create_directories(dir / "mods");
  auto row = bridge::jarFile("main");
  auto bytes = bridge::Jar("main");
  ASSERT_TRUE(row && bytes);
  std::ofstream(dir / "mods" / row->installed, std::ios::binary) << *bytes;
  testsupport::WriteZip(dir / "mods" / "voicechat-neoforge-1.21.1-2.5.26.jar",
                        svcEntries("neoforge", "1.21.1-2.5.26"));
  ASSERT_TRUE(testsupport::EnsureBridgeConfigOnFreePort(dir));

  Child mod({.program = TH_JAVA,
             .args = {"-cp", TH_BRIDGE_CLASSPATH, "dev.tarnhold.duravuravad.Harness", "serve",
                      bridge::ConfigPath(dir).string()},
             .env = platform::CurrentEnvironment(),
             .stdin_pipe = true,
             .output_pipe = false});
  // The mod listens in the game server's process: the link gives its token to no other.
  insts_->SetPID("s1", static_cast<int>(mod.pid()));
  fs::path tone = tmp_.path() / "tone.wav";
  Child make({.program = "sox",
              .args = {"-n", "-r", "48000", "-c", "2", tone.string(), "synth", "60", "sine", "440",
                       "vol", "0.25"},
              .env = {"PATH=/usr/bin:/bin"},
              .output_pipe = false});
  // sox writes the header's lengths last, so the player waits until it has ended.
  ASSERT_TRUE(make.Finish());
  Child player({.program = "paplay",
                .args = {tone.string()},
                .env = {"PATH=/usr/bin:/bin", "HOME=" + kServerDir.string(),
                        "PULSE_SERVER=" + serverAddress()},
                .output_pipe = false});

  Deps d = deps();
  d.ListSources = nullptr;
  d.Detect = nullptr;
  auto s = std::make_shared<Service>(std::move(d));
  // The program shows among the sources once it plays.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& src : s->Sources().sources) {
      if (src.pid == player.pid()) return true;
    }
    return false;
  }));
  auto v = Start(*s, {.inst = "s1", .mode = "process", .pid = player.pid(), .exe = "paplay"});
  ASSERT_TRUE(v) << v.error().message();
  std::shared_ptr<broadcast> b;
  {
    std::lock_guard lock(s->mu);
    b = s->cur;
  }
  ASSERT_TRUE(Eventually([&] {
    BroadcastView bv = view(*b);
    return bv.phase == "live" && bv.listeners == 2 && bv.sent > 20;
  })) << util::Dump(ToJson(view(*b)));
  ASSERT_TRUE(s->SetSettings("s1", std::nullopt, 50));
  EXPECT_EQ(view(*b).volume, 50);
  const uint64_t sent = view(*b).sent;
  EXPECT_TRUE(Eventually([&] { return view(*b).sent > sent + 10; }));
  ASSERT_TRUE(Stop(*s, "s1"));
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->last["s1"].reason, "用户停止");
  }
}

}  // namespace
}  // namespace th::musicshare::testing
