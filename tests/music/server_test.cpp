// Capture and listings against a real sound server: the fixture's PulseAudio daemon with
// its null sink, into which paplay plays tones and speech made by sox and espeak-ng.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "music/capture.h"
#include "music/detect.h"
#include "music/signal.h"
#include "music/sources.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/files.h"

namespace th::music {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AsDouble;
using testing::Db;
using testing::Energy;
using testing::LoudestFrequency;
using testing::PowerAt;
using testing::RemoveTones;
using testsupport::Eventually;

const fs::path kServerDir = TH_SOUND_SERVER_DIR;

std::string ServerAddress(const fs::path& dir) { return "unix:" + (dir / "native").string(); }

// Runs a command to its end; false when it fails.
bool RunToEnd(std::vector<std::string> argv) {
  auto p = platform::StartProcess({.program = argv[0],
                                   .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                                   .env = platform::CurrentEnvironment(),
                                   .output_pipe = false});
  return p.ok() && (*p)->Wait().ok();
}

// The test sounds, made once per fixture run (kept in the server's folder; each is
// written under a name of its own and renamed, so parallel tests never see half a file).
fs::path Media(const std::string& name) {
  fs::path dir = kServerDir / "media";
  fs::path file = dir / name;
  if (fs::exists(file)) return file;
  fs::create_directories(dir);
  fs::path tmp = dir / (name + ".tmp-" + std::to_string(getpid()) + ".wav");
  bool ok = false;
  if (name == "tone1000.wav" || name == "tone440.wav") {
    std::string freq = name == "tone1000.wav" ? "1000" : "440";
    ok = RunToEnd({"sox", "-n", "-r", "44100", "-c", "2", tmp.string(), "synth", "60", "sine", freq,
                   "vol", "0.25"});
  } else if (name == "phrase.wav") {
    fs::path once = dir / ("phrase-once-" + std::to_string(getpid()) + ".wav");
    ok = RunToEnd({"espeak-ng", "-w", once.string(),
                   "The quick brown fox jumps over the lazy dog, again and again and again."}) &&
         RunToEnd({"sox", once.string(), tmp.string(), "repeat", "20"});
    fs::remove(once);
  }
  EXPECT_TRUE(ok) << "could not make " << name;
  fs::rename(tmp, file);
  return file;
}

// The sink input of `pid` on the server, once it is there; its level is not measured.
std::optional<platform::AudioSinkInput> StreamOf(uint32_t pid) {
  std::optional<platform::AudioSinkInput> found;
  Eventually([&] {
    auto snap = platform::SessionAudio().Snapshot(std::chrono::milliseconds(0));
    if (!snap) return false;
    for (const auto& in : snap->inputs) {
      if (in.pid == pid) found = in;
    }
    return found.has_value();
  });
  return found;
}

// A short latency, as music players ask for: the null sink renders in blocks of up to
// 2 s until some client asks for less, and a level measured in 150 ms sees nothing
// before. Only where levels are read: on a loaded machine a player this tight may run
// dry for a moment, which a test of what a capture holds would take for foreign sound.
constexpr char kLowLatency[] = "--latency-msec=20";

// A program that plays into a sound server until the test ends.
class Player {
 public:
  // `argv` runs with the address of the server in `server_dir` in its environment.
  explicit Player(std::vector<std::string> argv, const fs::path& server_dir = kServerDir) {
    auto p = platform::StartProcess(
        {.program = argv[0],
         .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
         .env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + kServerDir.string(),
                 "PULSE_SERVER=" + ServerAddress(server_dir)},
         .output_pipe = false});
    EXPECT_TRUE(p.ok()) << p.error().message();
    if (p.ok()) proc_ = std::move(*p);
  }
  // paplay of one of the test sounds, into `sink` ("" = the default one).
  static Player Wav(const std::string& name, const std::string& sink = "",
                    bool low_latency = false) {
    std::vector<std::string> argv = {"paplay"};
    if (low_latency) argv.push_back(kLowLatency);
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(Media(name).string());
    return Player(argv);
  }
  ~Player() {
    if (proc_ == nullptr) return;
    (void)proc_->Kill();
    proc_->Wait();
  }
  Player(Player&&) = default;

  uint32_t pid() const { return proc_ ? static_cast<uint32_t>(proc_->pid()) : 0; }
  platform::Process& process() { return *proc_; }

 private:
  std::unique_ptr<platform::Process> proc_;
};

// A null sink of the test's own on the fixture's server, so that what a whole-system
// capture hears is this test's sound only (the suite's tests run side by side).
class PrivateSink {
 public:
  PrivateSink() : name_("test_" + std::to_string(getpid())) {
    auto p =
        platform::StartProcess({.program = "pactl",
                                .args = {"load-module", "module-null-sink", "sink_name=" + name_,
                                         "sink_properties=device.description=" + name_},
                                .env = {"PATH=/usr/bin:/bin", "HOME=" + kServerDir.string(),
                                        "PULSE_SERVER=" + ServerAddress(kServerDir)}});
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return;
    platform::LineReader out((*p)->output_fd());
    out.Next(&module_);
    EXPECT_TRUE((*p)->Wait().ok()) << module_;
  }
  ~PrivateSink() {
    if (!module_.empty()) {
      if (auto p =
              platform::StartProcess({.program = "pactl",
                                      .args = {"unload-module", module_},
                                      .env = {"PATH=/usr/bin:/bin", "HOME=" + kServerDir.string(),
                                              "PULSE_SERVER=" + ServerAddress(kServerDir)},
                                      .output_pipe = false});
          p.ok())
        (*p)->Wait();
    }
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string module_;
};

class SoundServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library reads the server's address when it connects; the client's cookie file
    // goes to the server's folder, not the user's.
    setenv("PULSE_SERVER", ServerAddress(kServerDir).c_str(), 1);
    setenv("PULSE_COOKIE", (kServerDir / "client-cookie").c_str(), 1);
  }

  // The source of `pid`, once it plays.
  static std::optional<Source> Playing(uint32_t pid) {
    std::optional<Source> found;
    Eventually([&] {
      auto list = ListSources();
      if (!list) return false;
      for (const Source& s : *list) {
        if (s.PID == pid && s.Playing) found = s;
      }
      return found.has_value();
    });
    return found;
  }

  // `count` frames after skipping `skip`; fails the test when Seq leaves a gap.
  static std::vector<double> Collect(Capture& cap, size_t count, size_t skip = 10) {
    std::vector<double> out;
    std::optional<uint64_t> last;
    for (size_t i = 0; i < skip + count; ++i) {
      auto f = cap.Frames().PopFor(20s);
      if (!f) {
        ADD_FAILURE() << "no frame " << i << ": "
                      << (cap.Err().ok() ? "" : cap.Err().error().message());
        break;
      }
      if (last) {
        EXPECT_EQ(f->Seq, *last + 1) << "a gap in the frames";
      }
      last = f->Seq;
      if (i >= skip) out.insert(out.end(), f->Samples.begin(), f->Samples.end());
    }
    for (double& v : out) v /= 32768.0;
    return out;
  }

  static std::unique_ptr<Capture> StartOrFail(const Options& o) {
    auto cap = Start(o);
    EXPECT_TRUE(cap.ok()) << cap.error().message();
    return cap.ok() ? std::move(*cap) : nullptr;
  }
};

Options ProcessOf(uint32_t pid) {
  Options o;
  o.Mode = ModeProcess;
  o.PID = pid;
  return o;
}

Options WholeSystem(const std::string& device = "") {
  Options o;
  o.Mode = ModeSystem;
  o.Device = device;
  return o;
}

TEST_F(SoundServerTest, DetectsTheServer) {
  Capability c = Detect();
  EXPECT_EQ(c.Mode, ModeProcess);
  EXPECT_EQ(c.System, "PulseAudio");
  EXPECT_EQ(c.String(), "PulseAudio（" + c.Version + "）→ 按进程录音");
}

TEST_F(SoundServerTest, ListsThePlayersAndTheDevice) {
  Player a = Player::Wav("tone1000.wav", "", true);
  Player b = Player::Wav("tone440.wav", "", true);
  for (uint32_t pid : {a.pid(), b.pid()}) {
    SCOPED_TRACE(pid);
    auto s = Playing(pid);
    ASSERT_TRUE(s.has_value());
    // paplay is another name of pacat: the executable is what runs.
    const fs::path exe = fs::canonical("/usr/bin/paplay");
    EXPECT_EQ(s->Path, exe.string());
    EXPECT_EQ(s->Exe, exe.filename().string());
    EXPECT_EQ(s->Name, "paplay");
    EXPECT_EQ(s->Devices, std::vector<std::string>{"Null Output（默认）"});
    // Its level is measured while it plays.
    EXPECT_TRUE(Eventually([&] {
      auto again = Playing(pid);
      return again && again->Peak > 0.1f && again->Peak <= 1.0f;
    }));
  }
  // Other tests may add sinks of their own; the fixture's stays the default and first.
  auto devices = ListDevices();
  ASSERT_TRUE(devices.ok()) << devices.error().message();
  ASSERT_GE(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].ID, "null");
  EXPECT_EQ((*devices)[0].Name, "Null Output");
  EXPECT_TRUE((*devices)[0].Default);
}

// A device at its default latency delivers a new meter's first reading only with its
// next block, long after a short measurement; the first listing still shows the level.
TEST_F(SoundServerTest, TheFirstListingShowsTheLevelOfAPlayer) {
  PrivateSink sink;
  Player a = Player::Wav("tone1000.wav", sink.name());
  Player b = Player::Wav("tone440.wav", sink.name());
  for (uint32_t pid : {a.pid(), b.pid()}) ASSERT_TRUE(StreamOf(pid)) << pid;
  auto list = ListSources();
  ASSERT_TRUE(list.ok()) << list.error().message();
  for (uint32_t pid : {a.pid(), b.pid()}) {
    SCOPED_TRACE(pid);
    auto s =
        std::find_if(list->begin(), list->end(), [&](const Source& x) { return x.PID == pid; });
    ASSERT_NE(s, list->end());
    EXPECT_TRUE(s->Playing);
    EXPECT_GT(s->Peak, 0.2f);
    EXPECT_LT(s->Peak, 0.3f);
  }
}

// A program in a sandbox states the process id of its own namespace; PipeWire adds the
// one its socket saw.
TEST_F(SoundServerTest, ASandboxedPlayerIsListedByItsHostProcess) {
  Player boxed({"sh", "-c",
                "exec paplay --property=application.process.id=3 "
                "--property=pipewire.sec.pid=$$ \"$0\"",
                Media("tone1000.wav").string()});
  auto in = StreamOf(boxed.pid());
  ASSERT_TRUE(in.has_value());
  auto list = ListSources();
  ASSERT_TRUE(list.ok()) << list.error().message();
  auto s = std::find_if(list->begin(), list->end(),
                        [&](const Source& x) { return x.PID == boxed.pid(); });
  ASSERT_NE(s, list->end());
  const fs::path exe = fs::canonical("/usr/bin/paplay");
  EXPECT_EQ(s->Path, exe.string());
  EXPECT_EQ(s->Exe, exe.filename().string());
}

// A program whose process cannot be watched (from a sandbox) ends the capture by
// closing its streams.
TEST_F(SoundServerTest, ACaptureEndsWhenItsProgramsStreamsAreGone) {
  testsupport::ScopedTempDir dir;
  const fs::path child = dir.path() / "child";
  Player parent(
      {"sh", "-c",
       "paplay \"$0\" & echo $! > \"$1.part\"; mv \"$1.part\" \"$1\"; wait; exec sleep 600",
       Media("tone1000.wav").string(), child.string()});
  auto cap = StartOrFail(ProcessOf(parent.pid()));
  ASSERT_NE(cap, nullptr);
  std::vector<double> x = Collect(*cap, 10, 25);
  EXPECT_NEAR(LoudestFrequency(x, 48000), 1000, 10);
  ASSERT_TRUE(Eventually([&] { return fs::exists(child); }));
  const auto player = static_cast<pid_t>(std::stoi(*util::ReadFile(child)));
  ASSERT_EQ(::kill(player, SIGTERM), 0);
  ASSERT_TRUE(cap->Done().WaitFor(20s));
  Status st = cap->Stop();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrProcessExited));
  EXPECT_EQ(st.error().message(),
            "目标程序的播放流都关了（PID " + std::to_string(parent.pid()) + "）");
}

TEST_F(SoundServerTest, OneProgramsCaptureHoldsOnlyItsSound) {
  Player tone = Player::Wav("tone1000.wav");
  Player other = Player::Wav("tone440.wav");
  Player speech = Player::Wav("phrase.wav");
  for (uint32_t pid : {tone.pid(), other.pid(), speech.pid()}) ASSERT_TRUE(Playing(pid));
  auto cap = StartOrFail(ProcessOf(tone.pid()));
  ASSERT_NE(cap, nullptr);
  StreamInfo info = cap->Info();
  EXPECT_EQ(info.Mode, ModeProcess);
  EXPECT_EQ(info.Format, "float");
  EXPECT_TRUE(info.SystemConvert);
  EXPECT_EQ(info.Warning, "");
  std::vector<double> x = Collect(*cap, 100);
  ASSERT_EQ(x.size(), 96000u);
  const double tone_power = PowerAt(x, 1000, 48000);
  EXPECT_GT(tone_power, 0.001);
  EXPECT_LT(Db(PowerAt(x, 440, 48000) / tone_power), -50);
  // Nothing but the tone: no speech in what is left.
  EXPECT_LT(Db(Energy(RemoveTones(x, {1000}, 48000)) / Energy(x)), -30);
  EXPECT_TRUE(cap->Stop().ok());
}

TEST_F(SoundServerTest, WholeSystemCaptureHoldsEverything) {
  PrivateSink sink;
  Player tone = Player::Wav("tone1000.wav", sink.name());
  Player other = Player::Wav("tone440.wav", sink.name());
  Player speech = Player::Wav("phrase.wav", sink.name());
  for (uint32_t pid : {tone.pid(), other.pid(), speech.pid()}) ASSERT_TRUE(Playing(pid));
  auto cap = StartOrFail(WholeSystem(sink.name()));
  ASSERT_NE(cap, nullptr);
  StreamInfo info = cap->Info();
  EXPECT_EQ(info.Device, sink.name());
  EXPECT_EQ(info.Format, "float");
  EXPECT_FALSE(info.Warning.empty());
  std::vector<double> x = Collect(*cap, 100);
  const double a = PowerAt(x, 1000, 48000);
  const double b = PowerAt(x, 440, 48000);
  EXPECT_GT(a, 0.001);
  EXPECT_NEAR(Db(b / a), 0, 3);  // both tones, equally loud
  // The speech is what is left beside them.
  EXPECT_GT(Db(Energy(RemoveTones(x, {1000, 440}, 48000)) / Energy(x)), -20);
  EXPECT_TRUE(cap->Stop().ok());
}

TEST_F(SoundServerTest, AChildsSoundCountsForItsParent) {
  Player parent({"sh", "-c", "paplay \"$0\"; true", Media("tone1000.wav").string()});
  auto cap = StartOrFail(ProcessOf(parent.pid()));
  ASSERT_NE(cap, nullptr);
  std::vector<double> x = Collect(*cap, 50, 25);
  EXPECT_NEAR(LoudestFrequency(x, 48000), 1000, 10);
}

TEST_F(SoundServerTest, StreamsThatStartLaterJoin) {
  Player late({"sh", "-c", "sleep 1; paplay \"$0\"; true", Media("tone440.wav").string()});
  auto cap = StartOrFail(ProcessOf(late.pid()));
  ASSERT_NE(cap, nullptr);
  std::vector<double> x = Collect(*cap, 50, 25);
  EXPECT_NEAR(LoudestFrequency(x, 48000), 440, 10);
}

// How soon the capture ends is a figure of the capture benchmark, not of this test.
TEST_F(SoundServerTest, KillingThePlayerEndsTheCaptureWithItsExit) {
  Player tone = Player::Wav("tone1000.wav");
  ASSERT_TRUE(Playing(tone.pid()));
  auto cap = StartOrFail(ProcessOf(tone.pid()));
  ASSERT_NE(cap, nullptr);
  ASSERT_TRUE(cap->Frames().PopFor(20s).has_value());
  ASSERT_TRUE(tone.process().Kill().ok());
  ASSERT_TRUE(cap->Done().WaitFor(20s));
  for (int i = 0; i < 2; ++i) {
    Status st = cap->Stop();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrProcessExited));
    EXPECT_EQ(st.error().message(), "目标进程已退出（PID " + std::to_string(tone.pid()) + "）");
  }
}

TEST_F(SoundServerTest, OpensEachFormat) {
  PrivateSink sink;
  Player tone = Player::Wav("tone1000.wav", sink.name());
  ASSERT_TRUE(Playing(tone.pid()));
  struct Case {
    Mode mode;
    std::string format, input, convert;
    bool system_convert;
  };
  for (const auto& c : std::vector<Case>{
           {ModeSystem, "pcm16", "int16 2 声道 48000Hz", "下混 2→1", true},
           {ModeSystem, "pcm16-44k", "int16 2 声道 44100Hz", "下混 2→1，重采样 44100→48000Hz",
            true},
           // A null sink's own format: the server's default, 16 bits at 44.1 kHz.
           {ModeSystem, "native", "int16 2 声道 44100Hz", "下混 2→1，重采样 44100→48000Hz", false},
           {ModeProcess, "pcm16", "int16 2 声道 48000Hz", "下混 2→1", true},
           {ModeProcess, "pcm16-44k", "int16 2 声道 44100Hz", "下混 2→1，重采样 44100→48000Hz",
            true},
       }) {
    SCOPED_TRACE(String(c.mode) + " " + c.format);
    Options o = c.mode == ModeSystem ? WholeSystem(sink.name()) : ProcessOf(tone.pid());
    o.Format = c.format;
    auto cap = StartOrFail(o);
    ASSERT_NE(cap, nullptr);
    StreamInfo info = cap->Info();
    EXPECT_EQ(info.Format, c.format);
    EXPECT_EQ(info.Input, c.input);
    EXPECT_EQ(info.Convert, c.convert);
    EXPECT_EQ(info.SystemConvert, c.system_convert);
    EXPECT_GT(info.BufferFrames, 0u);
    std::vector<double> x = Collect(*cap, 25);
    EXPECT_NEAR(LoudestFrequency(x, 48000), 1000, 10);
    EXPECT_TRUE(cap->Stop().ok());
  }
}

TEST_F(SoundServerTest, ExplainsADeviceThatIsNotThere) {
  Options o = WholeSystem();
  o.Device = "no-such-sink";
  auto cap = Start(o);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(),
            "找不到指定的播放设备（可能被拔掉或禁用了，请重新选择）："
            "pa_context_get_sink_info_by_name → No such entity");
}

TEST_F(SoundServerTest, ACaptureEndsWhenItsServerGoes) {
  testsupport::ScopedTempDir dir;
  const std::string script = TH_SOUND_SERVER_SCRIPT;
  ASSERT_TRUE(RunToEnd({script, "start", dir.path().string()}));
  struct StopServer {
    std::string script, dir;
    ~StopServer() { (void)RunToEnd({script, "stop", dir}); }
  } stop_server{script, dir.path().string()};
  Player tone({"paplay", Media("tone1000.wav").string()}, dir.path());
  setenv("PULSE_SERVER", ServerAddress(dir.path()).c_str(), 1);
  auto cap = StartOrFail(WholeSystem());  // its default device
  setenv("PULSE_SERVER", ServerAddress(kServerDir).c_str(), 1);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->Info().Device, "Null Output");
  // Once the player is under way, the device carries its tone.
  std::vector<double> x = Collect(*cap, 25, 50);
  EXPECT_NEAR(LoudestFrequency(x, 48000), 1000, 10);
  ASSERT_TRUE(RunToEnd({script, "stop", dir.path().string()}));
  ASSERT_TRUE(cap->Done().WaitFor(20s));
  Status err = cap->Err();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().DetailOf<AudioError>(), nullptr) << err.error().message();
  EXPECT_FALSE(cap->Stop().ok());
}

TEST_F(SoundServerTest, WithoutAServerNothingStartsAndDetectSaysSo) {
  setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  platform::AudioSystem& audio = platform::SessionAudio();
  DetectCache cache(audio, [] { return DetectCache::Clock::now(); });
  Capability c = cache.Get();
  EXPECT_EQ(c.Mode, ModeNone);
  auto cap = Start(WholeSystem());
  ASSERT_FALSE(cap.ok());
  EXPECT_TRUE(cap.error().message().starts_with("pa_context_connect → ")) << cap.error().message();
  auto sources = ListSources();
  ASSERT_FALSE(sources.ok());
  EXPECT_TRUE(sources.error().message().starts_with("pa_context_connect → "));
  setenv("PULSE_SERVER", ServerAddress(kServerDir).c_str(), 1);
}

}  // namespace
}  // namespace th::music
