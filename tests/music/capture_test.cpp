// The capture over a scripted sound server: options, format attempts, what is opened,
// the frame queue and its gaps, every way a capture ends, and its diagnostic lines.
#include "music/capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <latch>

#include "platform/audio_fake.h"
#include "platform/process.h"
#include "support/eventually.h"

namespace th::music {
namespace {

using platform::AudioFormat;
using platform::ScriptedAudio;
using testsupport::Eventually;
using namespace std::chrono_literals;

// These are the formats the fake server is asked to begin with. They match the sampleFormat values
// checked in AttemptsFor, so kFloat is the first attempt in both modes, and in process mode the
// other two follow it.
const AudioFormat kFloat{2, 48000, 32, true, 0x3};
const AudioFormat kPcm16{2, 48000, 16, false, 0};
const AudioFormat kPcm16At44k{2, 44100, 16, false, 0};

// `blocks` packets of 960 stereo float frames at `level` (one 20 ms block each).
std::vector<ScriptedAudio::ScriptPacket> FloatBlocks(int blocks, float level = 0.25f) {
  // One block is 960 frames of two channels, which is 1920 floats, all equal to level. That makes
  // 7680 bytes of data per packet, and each packet announces 960 frames.
  std::vector<float> frame(960 * 2, level);
  std::string data(reinterpret_cast<const char*>(frame.data()), frame.size() * 4);
  // Every packet is a copy of the same one, so all blocks packets carry identical audio.
  return std::vector<ScriptedAudio::ScriptPacket>(static_cast<size_t>(blocks), {data, 960});
}

// The lines a capture logged, safe to read while it runs.
class Lines {
 public:
  // The returned callback appends under the mutex and captures this, so the Lines object must
  // outlive any capture that logs through it.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    };
  }
  // Counts exact matches only, so a test can check that a line was logged once and never repeated.
  int Count(std::string_view line) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  bool HasPrefix(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

 private:
  // Guards lines_ because the sink may be called while the test is reading.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Options for whole-system capture. With no Lines, the Log callback is left unset.
Options System(Lines* lines = nullptr) {
  Options o;
  o.Mode = ModeSystem;
  if (lines != nullptr) o.Log = lines->Sink();
  return o;
}

// Builds on System so the log sink is kept, then switches the mode and sets the target PID.
Options Process(uint32_t pid, Lines* lines = nullptr) {
  Options o = System(lines);
  o.Mode = ModeProcess;
  o.PID = pid;
  return o;
}

// A value outside the known modes is named with its number instead of failing.
TEST(Mode, HasItsText) {
  EXPECT_EQ(String(ModeProcess), "按进程录音");
  EXPECT_EQ(String(ModeSystem), "整机录音");
  EXPECT_EQ(String(static_cast<Mode>(7)), "未知方式(7)");
}

TEST(Validate, RefusesBadOptions) {
  struct Case {
    const char* name;
    Options o;
    std::string want;
  };
  // Copies the options, applies one change to the copy and returns it.
  auto with = [](Options o, auto change) {
    change(o);
    return o;
  };
  // Options{} leaves the mode at 0, which is reported like any other unknown mode; each other case
  // starts from valid options and breaks one rule.
  for (const auto& c : std::vector<Case>{
           {"process without PID", Process(0), "按进程录音要指定进程 ID"},
           {"mode 3", with(System(), [](Options& o) { o.Mode = static_cast<Mode>(3); }),
            "未知的采集方式 3"},
           {"no mode", Options{}, "未知的采集方式 0"},
           {"device in process mode", with(Process(5), [](Options& o) { o.Device = "x"; }),
            "只有整机录音才能指定播放设备"},
           {"negative gain", with(System(), [](Options& o) { o.Gain = -0.5; }),
            "音量增益不能为负：-0.5"},
           {"unknown format", with(System(), [](Options& o) { o.Format = "mp3"; }),
            "未知的初始化格式 \"mp3\"（可选 float / pcm16 / pcm16-44k / native）"},
           {"native per process", with(Process(5), [](Options& o) { o.Format = "native"; }),
            "按进程录音不支持读取混音格式，不能用 native 格式"},
       }) {
    SCOPED_TRACE(c.name);
    Status st = validate(c.o);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The passing calls show that a PID is all process mode needs, and that a named device is
  // accepted in system mode.
  EXPECT_TRUE(validate(Process(5)).ok());
  EXPECT_TRUE(validate(with(System(), [](Options& o) { o.Device = "null"; })).ok());
}

TEST(AttemptsFor, ListsTheFormatsToTry) {
  // Collects the attempt names in the order Start will try them.
  auto names = [](Mode m, const std::string& f) {
    std::vector<std::string> out;
    auto list = attemptsFor(m, f);
    EXPECT_TRUE(list.ok());
    for (const auto& a : *list) out.push_back(a.name);
    return out;
  };
  // Process mode falls through three fixed formats, while system mode tries float and then the
  // device's own mix format. Naming a format leaves only that one attempt.
  EXPECT_EQ(names(ModeProcess, ""), (std::vector<std::string>{"float", "pcm16", "pcm16-44k"}));
  EXPECT_EQ(names(ModeSystem, ""), (std::vector<std::string>{"float", "native"}));
  EXPECT_EQ(names(ModeSystem, "pcm16"), (std::vector<std::string>{"pcm16"}));
  auto list = attemptsFor(ModeSystem, "");
  // The float attempt asks for 2 channels at 48000 Hz, 32-bit float, mask 3: the same values as
  // kFloat.
  EXPECT_EQ((*list)[0].format, (sampleFormat{2, 48000, 32, true, 3}));
  // convert is set on the float attempt and clear on the native one, the same split that
  // Info().SystemConvert shows in the capture tests.
  EXPECT_TRUE((*list)[0].convert);
  EXPECT_TRUE((*list)[1].native);
  EXPECT_FALSE((*list)[1].convert);
  EXPECT_EQ((*attemptsFor(ModeProcess, "pcm16-44k"))[0].format,
            (sampleFormat{2, 44100, 16, false, 0}));
}

TEST(Capture, OpensTheWholeSystemAndHandsOnFrames) {
  ScriptedAudio audio;
  audio.device_name = "Null Output";
  audio.script = {{.packets = FloatBlocks(3)}};
  Lines lines;
  Options o = System(&lines);
  // With gain 2, each frame of two 0.25 channels down-mixes to 0.25 and is doubled to 0.5; then
  // 0.5 × 32767 = 16383.5, which rounds to 16384.
  o.Gain = 2;
  auto cap = Start(o, audio);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  StreamInfo info = (*cap)->Info();
  EXPECT_EQ(info.Mode, ModeSystem);
  EXPECT_EQ(info.Device, "Null Output");
  EXPECT_EQ(info.Format, "float");
  EXPECT_EQ(info.Input, "float32 2 声道 48000Hz");
  EXPECT_EQ(info.Convert, "下混 2→1，float32→int16，增益 ×2.00");
  EXPECT_TRUE(info.SystemConvert);
  // 48000 frames is one second at 48 kHz, matching the buffer line in the log below.
  EXPECT_EQ(info.BufferFrames, 48000u);
  EXPECT_EQ(info.Warning,
            "整机录音会把游戏声音、语音聊天等一起录进去；主机自己也在这台电脑上玩时，"
            "别人说话会被再广播一遍，形成回声。");
  // Sequence numbers start at 0 and rise by one per block of 960 mono samples.
  for (uint64_t seq = 0; seq < 3; ++seq) {
    auto f = (*cap)->Frames().PopFor(20s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Seq, seq);
    ASSERT_EQ(f->Samples.size(), 960u);
    EXPECT_EQ(f->Samples[0], 16384);  // 0.25 × 2
  }
  EXPECT_TRUE((*cap)->Err().ok());
  // Stop returns the capture's result. After it, both the done signal and the frame queue are
  // closed, and the queue is empty because all three frames were read.
  EXPECT_TRUE((*cap)->Stop().ok());
  EXPECT_TRUE((*cap)->Done().Closed());
  EXPECT_TRUE((*cap)->Frames().Closed());
  EXPECT_FALSE((*cap)->Frames().Pop().has_value());
  // Packets, input frames and output blocks line up one to one here, because each packet is
  // exactly one block.
  Stats st = (*cap)->stats();
  EXPECT_EQ(st.Packets, 3u);
  EXPECT_EQ(st.InFrames, 3u * 960);
  EXPECT_EQ(st.Frames, 3u);
  EXPECT_EQ(st.Dropped, 0u);

  // The fake records each open request. System mode opens once, for the whole system, with no
  // device and a valid stop descriptor.
  auto targets = audio.Targets();
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_TRUE(targets[0].whole_system);
  EXPECT_EQ(targets[0].device, "");
  EXPECT_GE(targets[0].stop_fd, 0);
  EXPECT_EQ(audio.Begun(), std::vector<AudioFormat>{kFloat});
  // Each diagnostic line must appear exactly once, including the line logged when Stop releases
  // the server connection.
  for (const char* line :
       {"连接声音服务 → 成功", "默认播放设备：Null Output",
        "播放设备的混音格式 → float32 2 声道 48000Hz，声道掩码 0x3",
        "pa_stream_connect_record（float：float32 2 声道 48000Hz，由声音服务转换）→ 成功",
        "录音缓冲区 48000 帧", "第一个数据包：960 帧，标志 0x0",
        "已断开声音服务，录音流和句柄都已释放"}) {
    EXPECT_EQ(lines.Count(line), 1) << line;
  }
}

TEST(Capture, DropsTheNewestFramesWhenNobodyReads) {
  ScriptedAudio audio;
  std::latch read_all(1);
  // The first script step delivers 60 blocks at once. The second waits on the latch, so nothing
  // more arrives until the test has emptied the queue.
  audio.script = {{.packets = FloatBlocks(60)},
                  {.before = [&] { read_all.wait(); }, .packets = FloatBlocks(1)}};
  auto cap = Start(System(), audio);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  // The default queue holds 50 frames, so only 50 of the 60 fit and the 10 newest are counted as
  // dropped.
  EXPECT_EQ((*cap)->Frames().Slots(), 50u);
  // Polls because the frames are queued and dropped after Start has returned.
  ASSERT_TRUE(Eventually([&] { return (*cap)->stats().Dropped == 10; }));
  EXPECT_EQ((*cap)->stats().Frames, 50u);
  // The kept frames are the oldest ones, seq 0 through 49; frames 50 to 59 were dropped.
  for (uint64_t seq = 0; seq < 50; ++seq) {
    auto f = (*cap)->Frames().PopFor(20s);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->Seq, seq);
  }
  // Releases the second step. Its one block gets seq 60, because numbering counts dropped frames
  // too.
  read_all.count_down();
  auto next = (*cap)->Frames().PopFor(20s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Seq, 60u);  // the ten dropped frames leave a gap
  EXPECT_TRUE((*cap)->Stop().ok());
}

TEST(Capture, CountsSilenceAndLostAudio) {
  ScriptedAudio audio;
  // Two packets with no data and 960 frames each. The expected counts show that the first has both
  // the silent and the discontinuity flag (logged as 0x3) and the second only the silent one.
  audio.script = {{.packets = {{"", 960, true, true}, {"", 960, true, false}}}};
  Lines lines;
  auto cap = Start(System(&lines), audio);
  ASSERT_TRUE(cap.ok());
  auto f = (*cap)->Frames().PopFor(20s);
  ASSERT_TRUE(f.has_value());
  // Silent packets become zero samples, so the first block is all zeros though no bytes were sent.
  EXPECT_EQ(f->Samples, std::vector<int16_t>(960, 0));
  // Waits for the second packet to be counted, since the first block can be popped before it is
  // processed.
  ASSERT_TRUE(Eventually([&] { return (*cap)->stats().Packets == 2; }));
  Stats st = (*cap)->stats();
  EXPECT_EQ(st.SilentPackets, 2u);
  EXPECT_EQ(st.Discontinuities, 1u);
  EXPECT_EQ(lines.Count("第一个数据包：960 帧，标志 0x3"), 1);
  (void)(*cap)->Stop();
}

TEST(Capture, QueueSizeIsAnOption) {
  ScriptedAudio audio;
  Options o = System();
  // Overrides the 50 slots seen in DropsTheNewestFramesWhenNobodyReads.
  o.Queue = 3;
  auto cap = Start(o, audio);
  ASSERT_TRUE(cap.ok());
  EXPECT_EQ((*cap)->Frames().Slots(), 3u);
}

TEST(Capture, FallsBackToTheDevicesOwnFormat) {
  ScriptedAudio audio;
  // Refusing kFloat forces the fallback to the device's mix format, here 6 channels at 44100 Hz.
  // The converter must then down-mix and resample itself, so SystemConvert is false.
  audio.refused = {kFloat};
  audio.mix_format = {6, 44100, 32, true, 0x3F};
  auto cap = Start(System(), audio);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  StreamInfo info = (*cap)->Info();
  EXPECT_EQ(info.Format, "native");
  EXPECT_EQ(info.Input, "float32 6 声道 44100Hz");
  EXPECT_EQ(info.Convert, "下混 6→1，重采样 44100→48000Hz，float32→int16");
  EXPECT_FALSE(info.SystemConvert);
  // The fake saw the refused float attempt first and then the mix format.
  EXPECT_EQ(audio.Begun(), (std::vector<AudioFormat>{kFloat, audio.mix_format}));
}

TEST(Capture, FailsWhenTheDevicesFormatCannotBeRead) {
  ScriptedAudio audio;
  audio.refused = {kFloat};
  // When the mix format cannot be read, Start fails with that error unchanged and begins no
  // further format.
  audio.mix_error = Error("播放设备的采样格式 u8 没法直接读取");
  Lines lines;
  auto cap = Start(System(&lines), audio);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(), "播放设备的采样格式 u8 没法直接读取");
  EXPECT_EQ(audio.Begun(), std::vector<AudioFormat>{kFloat});
  // Even a failed start releases the connection and logs that once.
  EXPECT_EQ(lines.Count("已断开声音服务，录音流和句柄都已释放"), 1);
}

TEST(Capture, NamesEveryFormatTriedWhenAllAreRefused) {
  ScriptedAudio audio;
  // Refusing all three process-mode formats makes Start fail, with an error naming every format
  // tried.
  audio.refused = {kFloat, kPcm16, kPcm16At44k};
  auto cap = Start(Process(static_cast<uint32_t>(getpid())), audio);
  ASSERT_FALSE(cap.ok());
  const std::string prefix = "pa_stream_connect_record（试过 float、pcm16、pcm16-44k） → ";
  EXPECT_TRUE(cap.error().message().starts_with(prefix)) << cap.error().message();
  // The error carries an AudioError detail whose Step is the message text before the arrow.
  const auto* call = cap.error().DetailOf<AudioError>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->Step, "pa_stream_connect_record（试过 float、pcm16、pcm16-44k）");
  EXPECT_EQ(call->Code, 19);  // the last refusal's code
  EXPECT_EQ(audio.Begun(), (std::vector<AudioFormat>{kFloat, kPcm16, kPcm16At44k}));
}

TEST(Capture, ExplainsADeviceThatIsGone) {
  ScriptedAudio audio;
  // A failure while looking up a named device gets a hint that the device may have been unplugged,
  // placed before the server's own message.
  audio.connect_error = platform::MakeAudioError("pa_context_get_sink_info_by_name", 5);
  Options o = System();
  o.Device = "usb-headset";
  auto cap = Start(o, audio);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(), "找不到指定的播放设备（可能被拔掉或禁用了，请重新选择）：" +
                                       audio.connect_error->message());
  // The requested device name reached the fake unchanged.
  EXPECT_EQ(audio.Targets().at(0).device, "usb-headset");
  // Another failure is not blamed on the device.
  audio.connect_error = platform::MakeAudioError("pa_context_connect", 6);
  cap = Start(o, audio);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(), audio.connect_error->message());
}

TEST(Capture, RefusesAProcessThatDoesNotExist) {
  // Starts a program that exits at once and waits for it, so its PID no longer names a running
  // process.
  auto child = platform::StartProcess({.program = "true", .env = platform::CurrentEnvironment()});
  ASSERT_TRUE(child.ok());
  const pid_t gone = (*child)->pid();
  (*child)->Wait();
  ScriptedAudio audio;
  auto cap = Start(Process(static_cast<uint32_t>(gone)), audio);
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error().message(),
            "进程 " + std::to_string(gone) + " 不存在（pidfd_open: No such process）");
  // The process check fails before anything is opened on the fake server.
  EXPECT_TRUE(audio.Targets().empty());
}

TEST(Capture, EndsWhenTheTargetProgramExits) {
  // A long sleep keeps the target alive until the test kills it.
  auto child = platform::StartProcess(
      {.program = "sleep", .args = {"60"}, .env = platform::CurrentEnvironment()});
  ASSERT_TRUE(child.ok());
  const auto pid = static_cast<uint32_t>((*child)->pid());
  ScriptedAudio audio;
  Lines lines;
  auto cap = Start(Process(pid, &lines), audio);
  ASSERT_TRUE(cap.ok()) << cap.error().message();
  // In process mode the open request carries an exit descriptor for the target besides its PID.
  EXPECT_GE(audio.Targets().at(0).exit_fd, 0);
  EXPECT_EQ(audio.Targets().at(0).pid, pid);
  EXPECT_TRUE(lines.HasPrefix("目标进程 PID " + std::to_string(pid) + "："));
  // The capture keeps running while the target lives.
  EXPECT_FALSE((*cap)->Done().Closed());

  // Killing the target is what ends the capture, so Done should close soon after.
  ASSERT_TRUE((*child)->Kill().ok());
  ASSERT_TRUE((*cap)->Done().WaitFor(20s));
  Status err = (*cap)->Err();
  ASSERT_FALSE(err.ok());
  // The end error is tagged ErrProcessExited and names the PID, and the exit is logged exactly
  // once.
  EXPECT_TRUE(err.error().Is(ErrProcessExited));
  EXPECT_EQ(err.error().message(), "目标进程已退出（PID " + std::to_string(pid) + "）");
  EXPECT_EQ(lines.Count("目标进程（PID " + std::to_string(pid) + "）已退出"), 1);
  // Stop after the end answers at once, the same each time.
  for (int i = 0; i < 2; ++i) {
    Status st = (*cap)->Stop();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), err.error().message());
    EXPECT_TRUE(st.error().Is(ErrProcessExited));
  }
  (*child)->Wait();
}

TEST(Capture, EndsAtAFailureOfTheServer) {
  ScriptedAudio audio;
  Error lost = platform::MakeAudioError("与声音服务的连接", 7);
  // Two blocks, then a step failing with lost, which ends the capture without any Stop.
  audio.script = {{.packets = FloatBlocks(2)}, {.fail = lost}};
  Lines lines;
  auto cap = Start(System(&lines), audio);
  ASSERT_TRUE(cap.ok());
  // Done closes on the failure, Err carries the failure's message unchanged, and the log gets one
  // interruption line.
  ASSERT_TRUE((*cap)->Done().WaitFor(20s));
  ASSERT_FALSE((*cap)->Err().ok());
  EXPECT_EQ((*cap)->Err().error().message(), lost.message());
  EXPECT_EQ(lines.Count("采集中断：" + lost.message()), 1);
  // The frames made before the end are still there, then the queue ends.
  EXPECT_EQ((*cap)->Frames().Pop()->Seq, 0u);
  EXPECT_EQ((*cap)->Frames().Pop()->Seq, 1u);
  EXPECT_FALSE((*cap)->Frames().Pop().has_value());
}

TEST(Capture, StopTwiceGivesOneResult) {
  ScriptedAudio audio;
  // An empty script delivers no packets, so the capture runs until Stop. A second Stop gives the
  // same OK result, and Err agrees.
  auto cap = Start(System(), audio);
  ASSERT_TRUE(cap.ok());
  EXPECT_TRUE((*cap)->Stop().ok());
  EXPECT_TRUE((*cap)->Stop().ok());
  EXPECT_TRUE((*cap)->Err().ok());
}

TEST(Capture, SaysOnceThatNoDataCame) {
  ScriptedAudio audio;
  Lines lines;
  Options o = System(&lines);
  // Lowers the no-data wait to 50 ms so the warning comes quickly; the empty script never sends a
  // packet.
  o.noDataAfter = 50ms;
  auto cap = Start(o, audio);
  ASSERT_TRUE(cap.ok());
  const std::string line =
      "开始 50ms 了还没收到数据包：目标程序可能没在出声（整机环回在没有任何声音时不送数据）";
  // Waits for the first warning before checking that later waits do not repeat it.
  ASSERT_TRUE(Eventually([&] { return lines.Count(line) > 0; }));
  std::this_thread::sleep_for(300ms);  // several more waits go by
  EXPECT_EQ(lines.Count(line), 1);
  EXPECT_FALSE((*cap)->Done().Closed());  // and the capture goes on
  EXPECT_TRUE((*cap)->Stop().ok());
}

TEST(Capture, RecordsTheDefaultInputForTests) {
  ScriptedAudio audio;
  audio.device_name = "Mic";
  Lines lines;
  Options o = System(&lines);
  // inputDevice makes the open request target the default input, and the log names it with the
  // fake's device name.
  o.inputDevice = true;
  auto cap = Start(o, audio);
  ASSERT_TRUE(cap.ok());
  EXPECT_TRUE(audio.Targets().at(0).input_device);
  EXPECT_EQ(lines.Count("默认录音设备（测试用）：Mic"), 1);
}

}  // namespace
}  // namespace th::music
