// The music status view: its keys in order, the bridge's loaded rule, the players, the
// restarts, the broadcast elsewhere, and the text for friends.
#include "musicshare/status.h"

#include <gtest/gtest.h>

#include "musicshare/broadcast_fixture.h"
#include "support/zip_writer.h"

namespace th::musicshare::testing {
namespace {

// Walks the iterator so the keys come out in stored order, which lets tests check the key order of
// ordered JSON.
std::vector<std::string> keysOf(const OrderedJson& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// The console helper asserts that the server has a console before appending, so lines are never
// silently dropped.
class StatusTest : public BroadcastTest {
 protected:
  void console(const std::string& inst, std::initializer_list<std::string> lines) {
    auto c = insts_->Console(inst);
    ASSERT_TRUE(c);
    for (const std::string& l : lines) (*c)->Append(l);
  }
};

// Status of a stopped server starts no watch, so `watches` stays empty, and its players stay
// unknown. The "loaded" key is left out when loaded is unknown. Settings still show exclude and
// volume with no entry saved.
TEST_F(StatusTest, AStoppedServerHasNoWatchAndKnowsNoPlayers) {
  auto s = make(deps());
  addServer("s1");
  auto st = StatusOf(*s, "s1");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->players.known);
  EXPECT_TRUE(st->players.voice.empty() && st->players.noVoice.empty());
  OrderedJson j = ToJson(*st);
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"inst", "supported", "serverStatus", "svc", "bridge", "voice",
                                      "remote", "players", "capability", "systemConfirmed",
                                      "settings", "guide", "local"}));
  EXPECT_FALSE(j["bridge"].contains("loaded"));
  EXPECT_EQ(keysOf(j["settings"]), (std::vector<std::string>{"exclude", "volume"}));
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->watches.empty());
}

TEST_F(StatusTest, UnknownServerIs404) {
  auto s = make(deps());
  auto st = StatusOf(*s, "nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), 404);
  EXPECT_EQ(st.error().message(), "服务器「nope」不存在");
}

TEST_F(StatusTest, MohistIsSupportedWithANote) {
  auto s = make(deps());
  addServer("m", "mohist", "1.20.1");
  auto st = StatusOf(*s, "m");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->supported);
  EXPECT_EQ(st->note, "Mohist 上还没测过音乐共享");
}

// Cases, traced through loaded: the start marker shows the console covers a whole run, and a
// "Loaded N plugin(s)" line is needed before any answer. With the bridge jar present, the
// registration line gives true and its absence gives false. Without the jar, or without the marker
// or plugin line, the answer is unknown. Each case uses its own server so that consoles and jars
// do not mix.
TEST_F(StatusTest, TheBridgeIsLoadedNotLoadedOrUnknown) {
  const std::string marker = "[Tarnhold] 启动: java -jar server.jar nogui";
  const std::string plugins = "[voicechat] Loaded 1 plugin(s)";
  const std::string registered = "[voicechat] Registering events for 'tarnhold_duravuravad'";
  struct Case {
    std::string name;
    bool jar;
    std::vector<std::string> lines;
    std::optional<bool> loaded;
  } cases[] = {
      {"plugins but no registration", true, {marker, plugins}, false},
      {"the same without the jar", false, {marker, plugins}, std::nullopt},
      {"registered", true, {marker, registered, plugins}, true},
      {"no marker: the run is not whole", true, {plugins}, std::nullopt},
      {"no plugin line yet", true, {marker}, std::nullopt},
  };
  auto s = make(deps());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string inst = "s" + std::to_string(++n);
    fs::path dir = addServer(inst);
    insts_->SetStatus(inst, "running");
    if (c.jar) putBridge(dir);
    auto con = insts_->Console(inst);
    for (const std::string& l : c.lines) (*con)->Append(l);
    auto st = StatusOf(*s, inst);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->bridge.loaded, c.loaded);
  }
}

// exclude=steve matches the online player Steve despite the case. Steve connected to voice, yet he
// is listed only as excluded. Bob is online without voice, so he goes to noVoice. The voice port
// comes from the "started at port" line.
TEST_F(StatusTest, PlayersPortAndSettings) {
  auto s = make(deps());
  fs::path dir = addServer("s1");
  insts_->Add({.Name = "s1",
               .Dir = dir.string(),
               .Core = "neoforge",
               .MC = "1.21.1",
               .Status = "running",
               .Online = {"Alex", "Bob", "Steve"}});
  ASSERT_TRUE(
      bridge::WriteFileAtomic(bridge::ConfigPath(dir),
                              "enabled=true\nport=24470\ntoken=0123456789abcdef\nexclude=steve\n"));
  console("s1", {"[Tarnhold] 启动: java", "[voicechat] Voice chat server started at port 24454",
                 "[voicechat] Player Steve (a08372b7-0196-321a-9229-cf04db6b7ceb) successfully "
                 "connected to voice chat",
                 "[voicechat] Player Alex (a08372b7-0196-321a-9229-cf04db6b7ceb) successfully "
                 "connected to voice chat"});
  {
    std::lock_guard lock(s->mu);
    s->set.Instances["s1"] = instSettings{.Volume = 80, .Mode = "process", .Exe = "paplay"};
  }
  s->markRestart("s1", kMarkBridge);
  s->markRestart("s1", kMarkSVC);
  auto st = StatusOf(*s, "s1");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->voicePort, 24454);
  EXPECT_TRUE(st->players.known);
  EXPECT_EQ(st->players.voice, (std::vector<std::string>{"Alex"}));
  EXPECT_EQ(st->players.excluded, (std::vector<std::string>{"Steve"}));
  EXPECT_EQ(st->players.noVoice, (std::vector<std::string>{"Bob"}));
  EXPECT_EQ(util::Dump(ToJson(st->settings)),
            R"({"exclude":"steve","volume":80,"mode":"process","exe":"paplay"})");
  // The restart names follow a fixed order, not the marking order: the bridge was marked first but
  // is listed last. Marking voice_host later lands it between the two.
  EXPECT_EQ(st->restart, (std::vector<std::string>{"Simple Voice Chat", "桥接模组"}));
  OrderedJson j = ToJson(*st);
  EXPECT_FALSE(j["bridge"]["config"].contains("token"));
  EXPECT_EQ(j["voicePort"], 24454);
  s->markRestart("s1", kMarkVoiceHost);
  EXPECT_EQ(StatusOf(*s, "s1")->restart,
            (std::vector<std::string>{"Simple Voice Chat", "voice_host", "桥接模组"}));
}

// The broadcast on s1 is shown there with its PID source. s2 shows no broadcast of its own and
// names s1 as elsewhere. After Stop the broadcast key is gone, and "last" records a user stop with
// no error.
TEST_F(StatusTest, ABroadcastHereOrElsewhere) {
  auto s = make(deps());
  fs::path dir = addReady("s1");
  addReady("s2");
  ModPeer mod;
  mod.Prepare(dir);
  ASSERT_TRUE(Start(*s, {.inst = "s1", .mode = "process", .pid = 9}));
  auto here = StatusOf(*s, "s1");
  ASSERT_TRUE(here);
  ASSERT_TRUE(here->broadcast);
  EXPECT_EQ(here->broadcast->source, "程序（PID 9）");
  EXPECT_TRUE(here->elsewhere.empty());
  auto other = StatusOf(*s, "s2");
  EXPECT_FALSE(other->broadcast);
  EXPECT_EQ(other->elsewhere, "s1");
  ASSERT_TRUE(Stop(*s, "s1"));
  OrderedJson j = ToJson(*StatusOf(*s, "s1"));
  EXPECT_FALSE(j.contains("broadcast"));
  EXPECT_EQ(j["last"]["reason"], "用户停止");
  EXPECT_EQ(j["last"]["error"], false);
}

// With nothing known, the guide has two steps and tells friends to ask the host for the version.
// Being installed without a readable version keeps that wording. A version makes step 1 name it,
// and a voice host adds step 3 at the end.
TEST(Guide, StepsFollowWhatIsKnown) {
  StatusView v;
  EXPECT_EQ(guide(v),
            "服务器开了「Tarnhold 音乐共享」：房主电脑上放的歌，会通过 Simple Voice "
            "Chat（简单语音聊天）播给大家。\n"
            "1. 客户端装 Simple Voice Chat，版本和服务器的一样（问房主要）。\n"
            "2. 进服后按 V 打开语音菜单，点「调整音量」，找到「Tarnhold 音乐共享」：拉到 0 "
            "就只静音音乐，不影响别人说话。");
  v.svc.installed = true;
  EXPECT_NE(guide(v).find("（问房主要）"), std::string::npos);  // no readable version
  v.svc.version = "1.21.1-2.5.26";
  v.voice.voiceHost = "voice.example.com:12345";
  const std::string g = guide(v);
  EXPECT_NE(g.find("1. 客户端装 Simple Voice Chat，和服务器同一个版本最稳妥：服务器装的是 "
                   "1.21.1-2.5.26。\n"),
            std::string::npos);
  EXPECT_TRUE(g.ends_with(
      "\n3. 远程连服的朋友：语音走 voice.example.com:12345，不用另外设置；连不上语音时告诉房主。"));
}

}  // namespace
}  // namespace th::musicshare::testing
