/*
 * Tests the check of voice chat addresses and the Service upkeep that copies a voice tunnel's
 * public address into a server's voice chat properties file. VoiceHostTest sets up a fake server
 * "neo" and fake tunnels through the MusicServiceTest fixture and writes the properties file. It
 * then calls syncVoiceHost, remoteView, VoiceHostPlan and SetVoiceHost on a Service. Each test
 * checks the file, its .bak copy, the remembered VoiceHostWritten value, restart marks and the
 * instance log lines. The remembered value is what lets the upkeep follow and clear an address it
 * wrote, while leaving alone one a user typed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/jar.h"
#include "fixture.h"
#include "musicshare/checks.h"
#include "musicshare/service.h"
#include "util/files.h"

namespace th::musicshare::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixed suffix that ends every malformed-address message, so the cases append it instead of
// repeating it.
const std::string kBadA = "（应为 域名或 IP，可以带端口，如 voice.example.com:12345）";

// The empty text counts as valid. A port must be digits within 1..65535, so 0, 65536 and "+80" get
// the port message rather than the general one. IPv6 needs brackets and a port. Underscores, a
// trailing hyphen, an empty port or host, and a 254-character name are all refused.
TEST(MusicVoiceHost, Validation) {
  struct Case {
    std::string text;
    std::string error;  // "" = valid
  } cases[] = {
      {"", ""},
      {"voice.example.com", ""},
      {"voice.example.com:24454", ""},
      {"1.2.3.4:24454", ""},
      {"[2001:db8::1]:24454", ""},
      {"voice.example.com:0", "语音地址的端口不对：\"0\""},
      {"voice.example.com:65536", "语音地址的端口不对：\"65536\""},
      {"voice.example.com:+80", "语音地址的端口不对：\"+80\""},
      {"[2001:db8::1]", "语音地址写得不对：\"[2001:db8::1]\"" + kBadA},
      {"2001:db8::1", "语音地址写得不对：\"2001:db8::1\"" + kBadA},
      {"voice_chat.example.com", "语音地址写得不对：\"voice_chat.example.com\"" + kBadA},
      {"voice-", "语音地址写得不对：\"voice-\"" + kBadA},
      {"voice.example.com:", "语音地址写得不对：\"voice.example.com:\"" + kBadA},
      {":24454", "语音地址写得不对：\":24454\"" + kBadA},
      {std::string(254, 'a'), "语音地址写得不对：\"" + std::string(254, 'a') + "\"" + kBadA},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Status s = ValidVoiceHost(c.text);
    // Folding both outcomes into one string lets a single EXPECT_EQ check valid and invalid cases
    // alike.
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.error);
  }
  // Boundary partner of the 254-character case: 253 characters is still accepted.
  EXPECT_TRUE(ValidVoiceHost(std::string(253, 'a')).ok());
}

class VoiceHostTest : public MusicServiceTest {
 protected:
  void SetUp() override {
    dir_ = addServer("neo");
    // Only the directory is made, so the properties file stays absent until writeConfig. Tests use
    // that absence to model a server that has never started.
    fs::create_directories(svcConfigPath(dir_).parent_path());
  }
  // Builds a voice-purpose tunnel bound to "neo" by default. An empty addr models a tunnel that
  // has no public address yet, and running and autoStart decide whether the tunnel counts as
  // active.
  static tunnel::Status voice(const std::string& addr, bool running, bool autoStart = false,
                              const std::string& bound = "neo") {
    tunnel::Status s;
    // Pre-increment gives "tun1", "tun2", ... so several tunnels in one Set never share an ID.
    s.T = {.ID = "tun" + std::to_string(++next_),
           .Provider = "custom",
           .Name = "语音",
           .LocalPort = 24454,
           .Bound = bound,
           .AutoStart = autoStart,
           .PublicAddr = addr,
           .Purpose = "voice",
           .Proto = "udp"};
    s.Running = running;
    return s;
  }
  // CR LF endings and the lines around voice_host let tests prove that only the voice_host line is
  // rewritten.
  void writeConfig(const std::string& host) {
    ASSERT_TRUE(util::WriteFileAtomic(svcConfigPath(dir_),
                                      "# Simple Voice Chat\r\nport=24454\r\nvoice_host=" + host +
                                          "\r\nmax_voice_distance=48\r\n")
                    .ok());
  }
  std::string host() { return readVoiceConfig(dir_).voiceHost; }
  // Returns "" when neo has no instance entry. The lock is taken because Service guards set with
  // mu.
  std::string written(Service& s) {
    std::lock_guard lock(s.mu);
    auto it = s.set.Instances.find("neo");
    return it == s.set.Instances.end() ? "" : it->second.VoiceHostWritten;
  }
  std::set<std::string, std::less<>> marks(Service& s) {
    std::lock_guard lock(s.mu);
    // operator[] inserts an empty set for "neo" when none exists, so IsEmpty holds when nothing
    // was marked.
    return s.restart["neo"];
  }
  std::string state(Service& s) { return s.remoteView("neo", readVoiceConfig(dir_)).state; }

  fs::path dir_;
  // Shared by every test in the process, so IDs keep rising across tests. ViewStates reads the ID
  // back instead of assuming one.
  static inline int next_ = 0;
};

// The tunnel is bound to "other", so neo has no voice tunnel. Even the start-time sync writes
// nothing, makes no .bak and logs nothing.
TEST_F(VoiceHostTest, NoVoiceTunnelChangesNothing) {
  writeConfig("");
  tunnels_->Set({voice("a.example.com:1", true, false, "other")});
  Service s(deps());
  EXPECT_EQ(state(s), "none");
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "");
  EXPECT_FALSE(fs::exists(fs::path(svcConfigPath(dir_)) += ".bak"));
  EXPECT_THAT(insts_->Lines("neo"), IsEmpty());
}

// The first tunnel is stopped and has no address, so the running one supplies the address. Because
// the server is running, the write also marks a "voicehost" restart and logs a line asking for
// one.
TEST_F(VoiceHostTest, TunnelUpOnRunningServerWritesAndAsksForRestart) {
  writeConfig("");
  const std::string before = *util::ReadFile(svcConfigPath(dir_));
  insts_->SetStatus("neo", "running");
  tunnels_->Set({voice("", false), voice("a.example.com:1", true)});
  Service s(deps());
  EXPECT_EQ(state(s), "pending");
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "a.example.com:1");
  EXPECT_EQ(*util::ReadFile(fs::path(svcConfigPath(dir_)) += ".bak"), before);
  // Only that line changed; CR LF ends and other lines stay.
  EXPECT_EQ(*util::ReadFile(svcConfigPath(dir_)),
            "# Simple Voice Chat\r\nport=24454\r\nvoice_host=a.example.com:1\r\n"
            "max_voice_distance=48\r\n");
  EXPECT_EQ(written(s), "a.example.com:1");
  EXPECT_THAT(marks(s), ElementsAre("voicehost"));
  EXPECT_THAT(insts_->Lines("neo"),
              ElementsAre("[Tarnhold] 音乐共享：语音隧道的公网地址变了：已写进 "
                          "voice_host=a.example.com:1，重启服务器后远程好友才连得上语音"));
  EXPECT_EQ(state(s), "same");
  auto view = s.remoteView("neo", readVoiceConfig(dir_));
  EXPECT_TRUE(view.managed);
  // The running tunnel comes first in the view even though Set listed it second.
  EXPECT_EQ(view.tunnels.front().publicAddr, "a.example.com:1");  // running first
  // The settings remember it.
  Service again(deps());
  // A fresh Service built from the same deps reads the remembered value back, so it survives in
  // the settings.
  EXPECT_EQ(written(again), "a.example.com:1");
}

// No running status is set for neo here, unlike the test above. The write happens with no restart
// mark and with a shorter log line.
TEST_F(VoiceHostTest, StoppedServerIsWrittenAtOnceAndAutoStartWaitsForTheStart) {
  writeConfig("");
  tunnels_->Set({voice("a.example.com:1", true)});
  Service s(deps());
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "a.example.com:1");
  EXPECT_THAT(marks(s), IsEmpty());
  EXPECT_THAT(
      insts_->Lines("neo"),
      ElementsAre("[Tarnhold] 音乐共享：已把语音隧道的公网地址写进 voice_host=a.example.com:1"));

  // A tunnel that only starts with the server: written by the start hook's upkeep.
  writeConfig("");
  tunnels_->Set({voice("b.example.com:2", false, true)});
  // An auto-start tunnel that is not running is ignored by the ordinary sync, so the state stays
  // pending.
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "");
  EXPECT_EQ(state(s), "pending");
  // The true argument is the start-hook path, where an auto-start tunnel counts as active and its
  // address is written.
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "b.example.com:2");
}

// The file still holds the value the service remembered, so a new tunnel address replaces it. The
// .bak shows the backup is taken before each write. A hand-typed value then differs from the
// remembered one, so neither sync touches it and the state is "differ".
TEST_F(VoiceHostTest, FollowsANewAddressButNeverTheUsersOwn) {
  writeConfig("");
  tunnels_->Set({voice("a.example.com:1", true)});
  Service s(deps());
  s.syncVoiceHost("neo", false);
  tunnels_->Set({voice("b.example.com:2", true)});
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "b.example.com:2");
  EXPECT_EQ(*util::ReadFile(fs::path(svcConfigPath(dir_)) += ".bak"),
            "# Simple Voice Chat\r\nport=24454\r\nvoice_host=a.example.com:1\r\n"
            "max_voice_distance=48\r\n");

  writeConfig("x.example.com");  // typed by hand
  s.syncVoiceHost("neo", false);
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "x.example.com");
  EXPECT_EQ(state(s), "differ");
}

// The file already holds the tunnel's address, which the service did not write, so managed is
// false at first. The first sync adopts it as remembered without rewriting (no .bak), so a later
// address change is followed.
TEST_F(VoiceHostTest, TheTunnelsAddressTypedByHandIsTakenOver) {
  writeConfig("a.example.com:1");
  tunnels_->Set({voice("a.example.com:1", true)});
  Service s(deps());
  EXPECT_FALSE(s.remoteView("neo", readVoiceConfig(dir_)).managed);
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(written(s), "a.example.com:1");
  EXPECT_FALSE(fs::exists(fs::path(svcConfigPath(dir_)) += ".bak"));
  tunnels_->Set({voice("b.example.com:2", true)});
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "b.example.com:2");
}

// With the tunnel stopped, the start sync clears only a value equal to the one it wrote, and
// forgets that value. A hand-typed value survives the same sync and adds no log line.
TEST_F(VoiceHostTest, StartWithoutActiveTunnelClearsOnlyOurValue) {
  writeConfig("");
  tunnels_->Set({voice("a.example.com:1", true)});
  Service s(deps());
  s.syncVoiceHost("neo", false);
  tunnels_->Set({voice("a.example.com:1", false)});
  EXPECT_EQ(state(s), "idle");
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "");
  EXPECT_EQ(written(s), "");
  EXPECT_EQ(insts_->Lines("neo").back(),
            "[Tarnhold] 音乐共享：语音隧道没开，已把 voice_host 清回空（本机和局域网的语音照常；"
            "要远程好友能听，开语音隧道或勾上「跟随服务器启动」）");

  writeConfig("x.example.com");
  const size_t lines = insts_->Lines("neo").size();
  s.syncVoiceHost("neo", true);
  EXPECT_EQ(host(), "x.example.com");
  EXPECT_EQ(insts_->Lines("neo").size(), lines);
}

// The underscore fails ValidVoiceHost, so nothing is written or remembered. The log line carries
// the same message ValidVoiceHost gives.
TEST_F(VoiceHostTest, AnInvalidTunnelAddressIsNotWritten) {
  writeConfig("");
  tunnels_->Set({voice("bad_host.example.com:1", true)});
  Service s(deps());
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "");
  EXPECT_EQ(written(s), "");
  EXPECT_EQ(
      insts_->Lines("neo").back(),
      "[Tarnhold] 音乐共享：写 voice_host 失败：语音地址写得不对：\"bad_host.example.com:1\"" +
          kBadA);
}

// State goes "waiting" while the running tunnel has no address, then "pending" both before the
// file exists and with an empty voice_host. With no tunnels, the JSON has null tunnels and no addr
// member.
TEST_F(VoiceHostTest, ViewStates) {
  Service s(deps());
  tunnels_->Set({voice("", true)});
  EXPECT_EQ(state(s), "waiting");
  tunnels_->Set({voice("a.example.com:1", true)});
  EXPECT_EQ(state(s), "pending");  // SVC has not made its file yet
  writeConfig("");
  EXPECT_EQ(state(s), "pending");
  EXPECT_EQ(util::Dump(ToJson(s.remoteView("neo", readVoiceConfig(dir_)))),
            R"({"tunnels":[{"id":")" + s.voiceTunnels("neo").front().id +
                R"(","name":"语音","provider":"custom","running":true,"autoStart":false,)"
                R"("publicAddr":"a.example.com:1","localPort":24454}],"addr":"a.example.com:1",)"
                R"("state":"pending","managed":false})");
  tunnels_->Set({});
  EXPECT_EQ(util::Dump(ToJson(s.remoteView("neo", readVoiceConfig(dir_)))),
            R"({"tunnels":null,"state":"none","managed":false})");
}

// The failures come in this order: a missing properties file gives 400 with a hint, fromTunnel
// without a tunnel address fails, a malformed typed address gives 400, and an unknown instance
// gives 404. On success the typed text is trimmed. The plan's second member equals the SHA-256 hex
// of the file as it is now.
TEST_F(VoiceHostTest, PlanNeedsTheFileAndATunnelAddress) {
  Service s(deps());
  auto early = s.VoiceHostPlan("neo", "a.example.com", false);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().code(), 400);
  EXPECT_EQ(early.error().message(),
            "Simple Voice Chat 的配置还没生成。先开一次服。第一次启动时会生成 "
            "config/voicechat/voicechat-server.properties。");
  writeConfig("old.example.com");
  // The third argument takes the address from the tunnel. With no tunnels set, the typed "" plays
  // no part and the call fails.
  auto noTunnel = s.VoiceHostPlan("neo", "", true);
  ASSERT_FALSE(noTunnel.ok());
  EXPECT_EQ(noTunnel.error().message(),
            "语音隧道还没拿到公网地址：先启动隧道，或者手动填写语音地址");
  auto bad = s.VoiceHostPlan("neo", "a_b", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code(), 400);
  auto ghost = s.VoiceHostPlan("ghost", "", false);
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().code(), 404);
  auto plan = s.VoiceHostPlan("neo", "  new.example.com:5 ", false);
  ASSERT_TRUE(plan.ok());
  EXPECT_EQ(
      util::Dump(ToJson(plan->first)),
      R"({"before":"old.example.com","after":"new.example.com:5","changed":true,"restart":false})");
  EXPECT_EQ(plan->second, bridge::sha256Hex(*util::ReadFile(svcConfigPath(dir_))));
}

// Retyping the current tunnel address changes nothing on disk but claims it as remembered. Another
// typed value is written, needs a restart (the server is running) and drops the claim, so sync
// leaves it alone. The fromTunnel call writes and claims again, and clearing by hand empties both.
TEST_F(VoiceHostTest, SetByHandOrFromTheTunnel) {
  writeConfig("a.example.com:1");
  tunnels_->Set({voice("a.example.com:1", true)});
  insts_->SetStatus("neo", "running");
  Service s(deps());
  // The value already there: nothing written, but typing the tunnel's address claims it.
  auto same = s.SetVoiceHost("neo", "a.example.com:1", false);
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(same->restart);
  EXPECT_FALSE(fs::exists(fs::path(svcConfigPath(dir_)) += ".bak"));
  EXPECT_THAT(marks(s), IsEmpty());
  EXPECT_EQ(written(s), "a.example.com:1");
  // Another value by hand: the user's, so the upkeep leaves it.
  auto mine = s.SetVoiceHost("neo", "x.example.com", false);
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(mine->changed);
  EXPECT_TRUE(mine->restart);
  EXPECT_EQ(written(s), "");
  EXPECT_THAT(marks(s), ElementsAre("voicehost"));
  s.syncVoiceHost("neo", false);
  EXPECT_EQ(host(), "x.example.com");
  // From the tunnel: followed again.
  auto back = s.SetVoiceHost("neo", "", true);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->after, "a.example.com:1");
  EXPECT_EQ(written(s), "a.example.com:1");
  EXPECT_EQ(host(), "a.example.com:1");
  // Clearing by hand gives the claim up.
  ASSERT_TRUE(s.SetVoiceHost("neo", "", false).ok());
  EXPECT_EQ(host(), "");
  EXPECT_EQ(written(s), "");
}

}  // namespace
}  // namespace th::musicshare::testing
