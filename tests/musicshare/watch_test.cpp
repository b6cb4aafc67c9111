// The voice-chat watch: SVC's console lines, the replay after the newest start marker,
// the following thread, and the sorting of the online players.
#include "musicshare/watch.h"

#include <gtest/gtest.h>

#include "fixtures/fakeserver.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"

namespace th::musicshare {
namespace {

using testsupport::Eventually;

// Start marker: replay keeps only the lines after the newest one of these.
const char* kStart = "[Tarnhold] 启动: java -jar server.jar nogui";
// Console prefix of voice chat log lines, which svc prepends to a message.
const char* kPrefix = "[12:00:00] [VoiceChatServerThread/INFO] [voicechat/]: [voicechat] ";

std::string svc(const std::string& msg) { return kPrefix + msg; }
// The UUID is fixed, so only the player name varies between joins.
std::string joined(const std::string& name) {
  return svc("Player " + name +
             " (a08372b7-0196-321a-9229-cf04db6b7ceb) successfully connected to voice chat");
}

// Reduces incompatible entries to names so whole lists can be compared.
std::vector<std::string> names(const std::vector<IncompatView>& v) {
  std::vector<std::string> out;
  for (const IncompatView& i : v) out.push_back(i.name);
  return out;
}

// Each case first handles a port-1 line. A later line that parses replaces that port, and a number
// too large for the port resets it to 0 rather than keeping 1. The cases cover an address with a
// port, bracketed IPv6, "port N" and a bare number.
TEST(VoiceWatch, VoicePortInEachFormAndNumbersThatDoNotFit) {
  struct Case {
    std::string line;
    int port;
  } cases[] = {
      {svc("Voice chat server started at 0.0.0.0:24454"), 24454},
      {svc("Voice chat server started at port 24454"), 24454},
      {svc("Voice chat server started at 24454"), 24454},
      {svc("Voice chat server started at [::]:24455"), 24455},
      {svc("Voice chat server started at port 99999999999"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    voiceWatch w;
    w.handle(svc("Voice chat server started at port 1"));
    w.handle(c.line);
    EXPECT_EQ(w.facts().voicePort, c.port);
  }
}

// Separate watches show that the plugin-count line sets only pluginsLoaded and the bridge's
// event-registration line sets only bridgeLoaded.
TEST(VoiceWatch, BridgeRegistrationAndPluginLines) {
  voiceWatch w;
  w.handle(svc("Loaded 2 plugin(s)"));
  EXPECT_TRUE(w.facts().pluginsLoaded);
  EXPECT_FALSE(w.facts().bridgeLoaded);
  voiceWatch b;
  b.handle(svc("Registering events for 'tarnhold_duravuravad'"));
  EXPECT_TRUE(b.facts().bridgeLoaded);
  EXPECT_FALSE(b.facts().pluginsLoaded);
}

// The exclusion list matches case-insensitively, so "steve" excludes Steve. A disconnect with no
// earlier connect has no effect. Gone connected but is not in the online list, so it appears in no
// list. Carl never connected and lands in noVoice.
TEST(VoiceWatch, PlayersSortedIntoTheFourLists) {
  voiceWatch w;
  w.handle(svc("Connected client Alex has incompatible voice chat version (server=18, client=17)"));
  w.handle(joined("Zed"));
  w.handle(joined("Steve"));
  w.handle(joined("Bob"));
  w.handle(svc("Disconnecting client Nobody"));  // never connected: changes nothing
  w.handle(svc("Disconnecting client Bob"));
  w.handle(joined("Gone"));  // connected, but not online any more

  PlayersView v = players(&w, {"Alex", "Bob", "Carl", "Steve", "Zed"}, {"steve"});
  EXPECT_FALSE(v.known);
  EXPECT_EQ(v.voice, (std::vector<std::string>{"Zed"}));
  EXPECT_EQ(v.excluded, (std::vector<std::string>{"Steve"}));
  EXPECT_EQ(v.noVoice, (std::vector<std::string>{"Bob", "Carl"}));
  ASSERT_EQ(v.incompatible.size(), 1u);
  // The incompatible entry carries the client and server versions parsed from the line.
  EXPECT_EQ(util::Dump(ToJson(v.incompatible[0])), R"({"name":"Alex","client":17,"server":18})");

  // A later successful connection moves Alex to voice.
  w.handle(joined("Alex"));
  v = players(&w, {"Alex", "Bob"}, {});
  EXPECT_EQ(v.voice, (std::vector<std::string>{"Alex"}));
  // Alex's later successful join removes him from incompatible.
  EXPECT_TRUE(v.incompatible.empty());
  EXPECT_EQ(
      util::Dump(ToJson(v)),
      R"({"known":false,"voice":["Alex"],"excluded":[],"noVoice":["Bob"],"incompatible":[]})");
}

// With a null watch, every online player is noVoice and the exclusion list is ignored.
TEST(VoiceWatch, WithoutAWatchEveryOnlinePlayerHasNoVoice) {
  PlayersView v = players(nullptr, {"Alex", "Bob"}, {"alex"});
  EXPECT_FALSE(v.known);
  EXPECT_EQ(v.noVoice, (std::vector<std::string>{"Alex", "Bob"}));
  EXPECT_TRUE(v.voice.empty() && v.excluded.empty() && v.incompatible.empty());
}

// The backlog holds two runs. Replay uses only the lines after the newest marker, so Alex's
// earlier join and port 1111 are dropped and full becomes true. follow then applies live lines,
// and end() leads to the cancel callback, which the test waits for.
TEST(VoiceWatch, ReplaysOnlyTheNewestRunAndFollowsLaterLines) {
  auto console = procutil::NewConsole();
  console->Append(kStart);
  console->Append(joined("Alex"));
  console->Append(svc("Voice chat server started at port 1111"));
  console->Append(kStart);
  console->Append(svc("Voice chat server started at port 24454"));
  console->Append(joined("Bob"));

  voiceWatch w;
  auto sub = console->Subscribe();
  w.replay(sub.backlog);
  EXPECT_TRUE(w.facts().full);
  EXPECT_EQ(w.facts().voicePort, 24454);
  EXPECT_EQ(players(&w, {"Alex", "Bob"}, {}).voice, (std::vector<std::string>{"Bob"}));

  bool cancelled = false;
  std::mutex mu;
  // The flag is written under mu because the Eventually check below reads it while the callback
  // may still be running.
  EXPECT_TRUE(w.follow(sub.queue, [&] {
    std::lock_guard lock(mu);
    cancelled = true;
    sub.cancel();
  }));
  console->Append(joined("Alex"));
  // Eventually polls until the live join line has been applied.
  EXPECT_TRUE(Eventually([&] { return players(&w, {"Alex", "Bob"}, {}).voice.size() == 2; }));
  w.end();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return cancelled;
  }));
}

// Without a marker, every buffered line is still applied, but full stays false.
TEST(VoiceWatch, WithoutAStartMarkerEveryBufferedLineCountsButNothingIsKnown) {
  auto console = procutil::NewConsole();
  console->Append(joined("Alex"));
  voiceWatch w;
  w.replay(console->Subscribe().backlog);
  EXPECT_FALSE(w.facts().full);
  EXPECT_EQ(players(&w, {"Alex"}, {}).voice, (std::vector<std::string>{"Alex"}));
}

// The fake game server's voice mode prints lines the watch understands.
TEST(VoiceWatch, ReadsTheFakeServersVoiceMode) {
  // The bridge jar in mods and port 24460 in the voice config are what the fake server's voice
  // mode reports on its console.
  testsupport::ScopedTempDir dir;
  std::filesystem::create_directories(dir.path() / "mods");
  std::filesystem::create_directories(dir.path() / "config/voicechat");
  std::ofstream(dir.path() / "mods/tarnhold-duravuravad-0.2.0.jar") << "x";
  std::ofstream(dir.path() / "config/voicechat/voicechat-server.properties") << "port=24460\n";
  auto proc = platform::StartProcess(
      {.program = th::testing::FakeServerJava(),
       .args = {"-Dfakeserver.voice=true", "-jar", th::testing::FakeServerJar(), "nogui"},
       .dir = dir.path(),
       .env = platform::CurrentEnvironment(),
       .stdin_pipe = true});
  ASSERT_TRUE(proc) << proc.error().message();
  ASSERT_TRUE(
      (*proc)->WriteInput("voice-join Alex\nvoice-old Bob 18 17\nvoice-join Carl\n"
                          "voice-leave Carl\nstop\n"));
  voiceWatch w;
  // A synthetic start marker stands in for the launcher's line, which the process output does not
  // include.
  w.handle(kStart);
  platform::LineReader reader((*proc)->output_fd());
  std::string line;
  while (reader.Next(&line)) w.handle(line);
  (*proc)->Wait();

  WatchFacts f = w.facts();
  EXPECT_TRUE(f.bridgeLoaded);
  EXPECT_EQ(f.voicePort, 24460);
  PlayersView v = players(&w, {"Alex", "Bob", "Carl"}, {});
  EXPECT_EQ(v.voice, (std::vector<std::string>{"Alex"}));
  EXPECT_EQ(names(v.incompatible), (std::vector<std::string>{"Bob"}));
  EXPECT_EQ(v.noVoice, (std::vector<std::string>{"Carl"}));
}

}  // namespace
}  // namespace th::musicshare
