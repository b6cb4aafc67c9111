// A NeoForge 1.21.1 server of a real instance manager made ready for music: SVC from a
// local Modrinth, the bridge on the running fake server, the voice address from a voice
// tunnel, and a value typed by hand that the upkeep leaves alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/config.h"
#include "events/bus.h"
#include "fixtures/fakeserver.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "modrinth_fixture.h"
#include "musicshare/checks.h"
#include "procutil/console.h"
#include "support/eventually.h"
#include "support/free_port.h"

namespace th::musicshare::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Builds a real instance Manager with short waits and poll steps, so starting and stopping the
// fake server stays quick. Its server directory holds the fake server jar, a free game port and an
// SVC config with an empty voice_host.
class ReadyForMusicTest : public SVCInstallTest {
 protected:
  void SetUp() override {
    inst::ManagerOptions o;
    o.bus = &bus_;
    o.port_wait_tries = 2;
    o.port_wait_step = 10ms;
    o.stop_limit = 5s;
    o.stop_watch_step = 20ms;
    o.state_poll = 20ms;
    m_ = std::make_unique<inst::Manager>(std::move(o));
    dir_ = tmp_.path() / "servers" / "neo";
    // The SVC config lives in a subfolder that must exist before WriteFileAtomic can put the file
    // there.
    fs::create_directories(svcConfigPath(dir_).parent_path());
    fs::copy_file(th::testing::FakeServerJar(), dir_ / "server.jar");
    ASSERT_TRUE(
        util::WriteFileAtomic(dir_ / "server.properties",
                              "server-port=" + std::to_string(testsupport::FreePort()) + "\n")
            .ok());
    // voice_host starts empty so that the later sync has a value to fill in.
    ASSERT_TRUE(util::WriteFileAtomic(svcConfigPath(dir_),
                                      "# Simple Voice Chat server config v1.0.0\n"
                                      "port=24454\nbind_address=\nvoice_host=\n")
                    .ok());
    inst::Settings s;
    s.Name = "neo";
    s.Core = "neoforge";
    s.MC = "1.21.1";
    s.JavaPath = th::testing::FakeServerJava();
    s.XmxMB = 256;
    s.XmsMB = 64;
    s.LaunchTarget = "jar:server.jar";
    in_ = std::make_shared<inst::Instance>(s, dir_.string());
    ASSERT_TRUE(m_->Add(in_).ok());
  }
  // A test that started the server leaves it running; stop it and wait for "stopped" before the
  // fixture's directory goes away.
  void TearDown() override {
    if (in_->Status() != "stopped") {
      (void)m_->Stop("neo");
      EXPECT_TRUE(testsupport::Eventually([&] { return in_->Status() == "stopped"; }));
    }
  }
  // Same dependencies as the SVC install fixture, but instances come from the real manager, so
  // status and console are the live ones.
  Deps deps() {
    Deps d = SVCInstallTest::deps();
    d.instances = std::make_shared<managerInstances>(*m_);
    return d;
  }
  std::string host() { return readVoiceConfig(dir_).voiceHost; }

  events::Bus bus_;
  fs::path dir_;
  std::unique_ptr<inst::Manager> m_;
  std::shared_ptr<inst::Instance> in_;
};

TEST_F(ReadyForMusicTest, ServerGetsSVCBridgeAndVoiceAddress) {
  // The local Modrinth fixture offers one NeoForge SVC jar, and InstallSVC reports the version
  // string as both name and version.
  serveList(
      Json::array({serveJar("voicechat-neoforge-1.21.1-2.5.26.jar", "neoforge", "1.21.1-2.5.26")}));
  Service s(deps());
  auto svc = s.InstallSVC({}, "neo");
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  EXPECT_EQ(svc->name, "1.21.1-2.5.26");
  EXPECT_EQ(svc->version, "1.21.1-2.5.26");
  EXPECT_TRUE(fs::exists(dir_ / "mods" / svc->file));

  ASSERT_TRUE(m_->Start("neo").ok());
  ASSERT_TRUE(testsupport::Eventually([&] { return in_->Status() == "running"; }));
  // The bridge goes onto a running server, so the result asks for a restart and the console gets
  // the restart notice.
  auto bridge = s.InstallBridge("neo", "");
  ASSERT_TRUE(bridge.ok()) << bridge.error().message();
  EXPECT_TRUE(bridge->restart);
  EXPECT_THAT(in_->Console->Lines(),
              Contains("[Tarnhold] 音乐共享：已安装桥接模组 tarnhold-duravuravad-0.2.0.jar，"
                       "重启服务器后生效"));
  const std::string cfg = *util::ReadFile(bridge::ConfigPath(dir_));
  // Ten lines, each ended by CR LF.
  EXPECT_EQ(std::count(cfg.begin(), cfg.end(), '\n'), 10);
  size_t crlf = 0;
  // Each search resumes two characters past the last hit, so every CR LF pair is counted once.
  for (size_t at = cfg.find("\r\n"); at != std::string::npos; at = cfg.find("\r\n", at + 2)) ++crlf;
  EXPECT_EQ(crlf, 10u);
  EXPECT_TRUE(cfg.ends_with("\r\n"));

  // A running tunnel bound to "neo" whose purpose is voice supplies the public address to copy
  // into voice_host.
  tunnel::Status t;
  t.T = {.ID = "tun1",
         .Provider = "openfrp",
         .Name = "语音",
         .Bound = "neo",
         .PublicAddr = "voice.example.com:12345",
         .Purpose = "voice"};
  t.Running = true;
  tunnels_->Set({t});
  const std::string before = *util::ReadFile(svcConfigPath(dir_));
  // The sync rewrites voice_host, keeps the previous file as a .bak, and adds a "voicehost"
  // restart mark after the earlier "bridge" one.
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "voice.example.com:12345");
  EXPECT_EQ(*util::ReadFile(fs::path(svcConfigPath(dir_)) += ".bak"), before);
  {
    std::lock_guard lock(s.mu);
    EXPECT_THAT(s.restart["neo"], ElementsAre("bridge", "voicehost"));
  }
  EXPECT_EQ(s.remoteView("neo", readVoiceConfig(dir_)).state, "same");

  // A voice_host typed by hand: neither call below, with either flag, overwrites it, and the
  // remote view reports it as differing from the tunnel.
  ASSERT_TRUE(
      util::WriteFileAtomic(svcConfigPath(dir_), "port=24454\nvoice_host=mine.example.net:24454\n")
          .ok());
  s.syncVoiceHost("neo", false);
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "mine.example.net:24454");
  EXPECT_EQ(s.remoteView("neo", readVoiceConfig(dir_)).state, "differ");
}

}  // namespace
}  // namespace th::musicshare::testing
