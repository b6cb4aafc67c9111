// Start and the capture thread: open the stream, convert every packet into frames,
// and end on a stop, on the target's exit or at the first failure.
#include "music/capture.h"

#include <fmt/format.h>

#include <future>
#include <optional>

#include "music/converter.h"
#include "platform/process_tree.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::music {

namespace {

// Queue slots used when Options.Queue is 0 or less.
constexpr int kDefaultSlots = 50;
// The longest wait between two looks at the clock (the no-data line, the fallback exit
// check, the merge of the counters).
constexpr std::chrono::milliseconds kTick{100};
constexpr char kSystemWarning[] =
    "整机录音会把游戏声音、语音聊天等一起录进去；"
    "主机自己也在这台电脑上玩时，别人说话会被再广播一遍，形成回声。";
// Compared with AudioError::Step to tell a missing named device apart from other connect failures.
constexpr char kDeviceLookupStep[] = "pa_context_get_sink_info_by_name";
// Flags of the first-packet line: the values the capture code has always printed.
constexpr unsigned kFlagDiscontinuity = 1;
// Both flags are combined into the value printed on the first-packet line.
constexpr unsigned kFlagSilent = 2;

platform::AudioFormat ToPlatform(const sampleFormat& f) {
  return platform::AudioFormat{f.Channels, f.Rate, f.Bits, f.Float, f.ChannelMask};
}

sampleFormat FromPlatform(const platform::AudioFormat& f) {
  return sampleFormat{f.channels, f.rate, f.bits, f.is_float, f.channel_mask};
}

}  // namespace

// The state of one capture, owned by its thread.
class CaptureRun {
 public:
  // Holds references only. Start's lambda keeps its copy of the options alive and joins or
  // outlives the thread, and the Capture lives until its destructor joins.
  CaptureRun(Capture& cap, const Options& opts, platform::AudioSystem& system)
      : cap_(cap), opts_(opts), system_(system) {}

  // Opens, reports the outcome through `started`, runs until the end, releases.
  void Run(std::promise<Status>* started);

 private:
  template <typename... Args>
  void Log(fmt::format_string<Args...> f, Args&&... args) {
    // Formats nothing when no Log callback is set.
    if (opts_.Log) opts_.Log(fmt::format(f, std::forward<Args>(args)...));
  }
  Status Open();
  Status WatchTarget();
  Status Connect();
  Status ChooseFormat();
  Status StartStream();
  Status Loop();
  Error Exited();
  Error StreamsGone();
  void OnPacket(const platform::AudioPacket& p);
  void Merge();

  Capture& cap_;
  const Options& opts_;
  platform::AudioSystem& system_;
  // Stays null in whole-system mode or when opening the process watch failed for a reason other
  // than a missing process.
  std::unique_ptr<platform::ProcessWatch> watch_;
  std::unique_ptr<platform::AudioRecorder> rec_;
  initAttempt attempt_;
  std::optional<converter> conv_;
  StreamInfo info_;
  BlockSink emit_;
  // Total packets over the run, which drives the first-packet line and the no-data notice.
  uint64_t packets_ = 0;
  Stats delta_;  // counted since the last merge
};

void CaptureRun::Run(std::promise<Status>* started) {
  // info_ is copied into the Capture before set_value, so Start's caller sees it as soon as the
  // future returns. `started` is set exactly once, on success and on failure alike.
  Status opened = Open();
  if (opened.ok()) cap_.info_ = info_;
  started->set_value(opened);
  if (opened.ok()) {
    Status end = Loop();
    std::lock_guard lock(cap_.mu_);
    cap_.err_ = end;
  }
  // Release order: recorder, then process watch, then the frame queue is closed so readers see the
  // end. done_ closes last, so Stop's wait returns only after everything is released.
  if (rec_) {
    rec_.reset();
    Log("已断开声音服务，录音流和句柄都已释放");
  }
  watch_.reset();
  cap_.frames_->Close();
  cap_.done_.Close();
}

Status CaptureRun::Open() {
  // A refused realtime priority is only logged; capture goes on.
  if (Status rt = platform::RaiseThreadToRealtime(); !rt.ok()) {
    Log("SCHED_RR 实时优先级没拿到（不影响采集）：{}", rt.error().message());
  }
  // The watch is opened before connecting because its fd is handed to the recorder as exit_fd.
  if (opts_.Mode == ModeProcess) {
    if (Status st = WatchTarget(); !st.ok()) return st;
  }
  if (Status st = Connect(); !st.ok()) return st;
  if (Status st = ChooseFormat(); !st.ok()) return st;
  return StartStream();
}

Status CaptureRun::WatchTarget() {
  const auto pid = static_cast<pid_t>(opts_.PID);
  auto watch = platform::ProcessWatch::Open(pid);
  if (!watch) {
    // A process that does not exist fails the start. Any other pidfd error continues without exit
    // detection.
    if (watch.error().Is(platform::ErrNoSuchProcess)) {
      return Error::Wrap(fmt::format("进程 {} 不存在（{}）", opts_.PID, watch.error().message()),
                         watch.error());
    }
    Log("pidfd_open(PID {}) 失败：{}；照常录音，但发现不了它退出", opts_.PID,
        watch.error().message());
    return Ok();
  }
  watch_ = std::move(*watch);
  std::string path = platform::processPath(pid);
  Log("目标进程 PID {}：{}", opts_.PID, path.empty() ? "（取不到）" : path);
  return Ok();
}

Status CaptureRun::Connect() {
  platform::RecordTarget target;
  target.whole_system = opts_.Mode == ModeSystem;
  target.input_device = opts_.inputDevice;
  target.device = opts_.Device;
  target.pid = opts_.PID;
  // Both fds go to the recorder so that Wait wakes on a stop request or on the target's exit.
  target.stop_fd = cap_.stop_->fd();
  target.exit_fd = watch_ ? watch_->fd() : -1;
  target.log = opts_.Log;
  auto rec = system_.Connect(target);
  if (!rec) {
    Log("连接声音服务 → {}", rec.error().message());
    const auto* call = rec.error().DetailOf<AudioError>();
    // Only a named device whose lookup step failed gets the clearer message. Every other error is
    // returned as it is.
    if (!opts_.Device.empty() && call != nullptr && call->Step == kDeviceLookupStep) {
      return Error::Wrap(
          "找不到指定的播放设备（可能被拔掉或禁用了，请重新选择）：" + rec.error().message(),
          rec.error());
    }
    return rec.error();
  }
  rec_ = std::move(*rec);
  Log("连接声音服务 → 成功");
  if (opts_.Mode == ModeSystem) {
    info_.Device = rec_->DeviceName();
    const char* which = opts_.inputDevice      ? "默认录音设备（测试用）"
                        : opts_.Device.empty() ? "默认播放设备"
                                               : "指定的播放设备";
    Log("{}：{}", which, info_.Device.empty() ? "（取不到）" : info_.Device);
  }
  return Ok();
}

Status CaptureRun::ChooseFormat() {
  auto attempts = attemptsFor(opts_.Mode, opts_.Format);
  if (!attempts) return attempts.error();
  std::vector<std::string> tried;
  Error last;
  for (size_t i = 0; i < attempts->size(); ++i) {
    initAttempt a = (*attempts)[i];
    // In whole-system mode the device's mix format is queried on the first attempt (only logged)
    // and on every native attempt, where it replaces the format. A failed query is fatal only for
    // a native attempt.
    if (opts_.Mode == ModeSystem && (i == 0 || a.native)) {
      auto mix = rec_->MixFormat();
      if (!mix) {
        Log("播放设备的混音格式 → {}", mix.error().message());
        if (a.native) return mix.error();
      } else {
        sampleFormat f = FromPlatform(*mix);
        Log("播放设备的混音格式 → {}，声道掩码 0x{:X}", f.String(), f.ChannelMask);
        if (a.native) a.format = f;
      }
    }
    Status st = rec_->Begin(ToPlatform(a.format));
    Log("pa_stream_connect_record（{}：{}，{}）→ {}", a.name, a.format.String(),
        a.convert ? "由声音服务转换" : "不转换", st.ok() ? "成功" : st.error().message());
    // The first attempt that Begin accepts fixes attempt_, and the later ones are never tried.
    if (st.ok()) {
      attempt_ = std::move(a);
      return Ok();
    }
    tried.push_back(a.name);
    last = st.error();
  }
  // When all attempts fail, the error names every attempt tried and carries the last failure's
  // code, or 0 when it had none.
  const auto* call = last.DetailOf<AudioError>();
  return platform::MakeAudioError(
      "pa_stream_connect_record（试过 " + util::Join(tried, "、") + "）",
      call != nullptr ? call->Code : 0);
}

Status CaptureRun::StartStream() {
  info_.BufferFrames = rec_->BufferFrames();
  Log("录音缓冲区 {} 帧", info_.BufferFrames);
  auto conv = newConverter(attempt_.format, opts_.Gain);
  if (!conv) return conv.error();
  conv_ = std::move(*conv);
  // Pushing never blocks. A full queue drops the frame and counts it in Dropped, so a slow reader
  // never stalls the capture thread.
  emit_ = [this](uint64_t seq, std::vector<int16_t> samples) {
    if (cap_.frames_->TryPush(Frame{seq, std::move(samples)})) {
      ++delta_.Frames;
    } else {
      ++delta_.Dropped;
    }
  };
  // info_ is filled only after every opening step has succeeded.
  info_.Mode = opts_.Mode;
  info_.Format = attempt_.name;
  info_.Input = attempt_.format.String();
  info_.Convert = conv_->describe();
  info_.SystemConvert = attempt_.convert;
  if (opts_.Mode == ModeSystem) info_.Warning = kSystemWarning;
  return Ok();
}

Status CaptureRun::Loop() {
  const auto began = std::chrono::steady_clock::now();
  bool told = false;
  auto on_packet = [this](const platform::AudioPacket& p) { OnPacket(p); };
  for (;;) {
    // Wait returns at least every kTick, so the counters are merged and the checks below run about
    // every 100 ms even without packets.
    platform::AudioWake wake = rec_->Wait(kTick, on_packet);
    // Merging before the switch lets the last counts reach stats() before any return.
    Merge();
    switch (wake) {
      case platform::AudioWake::kStopped:
        return Ok();
      case platform::AudioWake::kTargetExited:
        return Exited();
      case platform::AudioWake::kStreamsGone:
        return StreamsGone();
      case platform::AudioWake::kFailed: {
        Error e = rec_->Failure();
        Log("采集中断：{}", e.message());
        return e;
      }
      default:
        break;
    }
    // Without a pidfd the target's end is looked for on every wake.
    if (watch_ && watch_->fd() < 0 && watch_->Exited()) return Exited();
    // The no-data notice is logged at most once, and only if no packet at all arrived within
    // noDataAfter.
    if (!told && packets_ == 0 && std::chrono::steady_clock::now() - began > opts_.noDataAfter) {
      told = true;
      Log("开始 {} 了还没收到数据包：目标程序可能没在出声（整机环回在没有任何声音时不送数据）",
          util::DurationText(opts_.noDataAfter));
    }
  }
}

Error CaptureRun::Exited() {
  Log("目标进程（PID {}）已退出", opts_.PID);
  return Error::Wrap(fmt::format("{}（PID {}）", ErrProcessExited.message(), opts_.PID),
                     ErrProcessExited);
}

Error CaptureRun::StreamsGone() {
  Log("目标进程（PID {}）的播放流都关了，当它已经退出", opts_.PID);
  // Closed playback streams are treated as an exit and wrap ErrProcessExited.
  return Error::Wrap(fmt::format("目标程序的播放流都关了（PID {}）", opts_.PID), ErrProcessExited);
}

void CaptureRun::OnPacket(const platform::AudioPacket& p) {
  // Empty data counts as silence. The converter then gets an empty view and the silent flag,
  // covering p.frames frames.
  const bool silent = p.silent || p.data.empty();
  if (packets_ == 0) {
    unsigned flags = (p.silent ? kFlagSilent : 0) | (p.discontinuity ? kFlagDiscontinuity : 0);
    Log("第一个数据包：{} 帧，标志 0x{:X}", p.frames, flags);
  }
  ++packets_;
  ++delta_.Packets;
  // A negative frame count adds 0.
  delta_.InFrames += static_cast<uint64_t>(std::max<int64_t>(p.frames, 0));
  if (p.silent) ++delta_.SilentPackets;
  if (p.discontinuity) ++delta_.Discontinuities;
  conv_->push(silent ? std::string_view() : p.data, p.frames, silent, emit_);
}

void CaptureRun::Merge() {
  // Counters are kept unlocked per packet and folded in under mu_ once per tick, then reset. A
  // delta of 3 packets adds 3 to stats_ and returns to zero.
  std::lock_guard lock(cap_.mu_);
  cap_.stats_.Packets += delta_.Packets;
  cap_.stats_.InFrames += delta_.InFrames;
  cap_.stats_.SilentPackets += delta_.SilentPackets;
  cap_.stats_.Discontinuities += delta_.Discontinuities;
  cap_.stats_.Frames += delta_.Frames;
  cap_.stats_.Dropped += delta_.Dropped;
  delta_ = Stats{};
}

Capture::~Capture() {
  // Raising the stop first lets the join return without waiting for the target or a failure to end
  // the loop.
  if (stop_) stop_->Raise();
  if (thread_.joinable()) thread_.join();
}

Status Capture::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

Status Capture::Stop() {
  // call_once raises the stop a single time. Every call then waits for done_, so it returns only
  // after the thread has released everything.
  std::call_once(stop_once_, [&] { stop_->Raise(); });
  done_.Wait();
  return Err();
}

Stats Capture::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

Result<std::unique_ptr<Capture>> Start(const Options& opts, platform::AudioSystem& system) {
  if (Status st = validate(opts); !st.ok()) return st.error();
  auto stop = platform::WakeEvent::Create();
  if (!stop) {
    return Error::Wrap("创建停止信号失败：" + stop.error().message(), stop.error());
  }
  std::unique_ptr<Capture> cap(new Capture());
  cap->stop_ = std::move(*stop);
  // The queue exists before the thread starts, because emit_ and Run's final Close both use it.
  cap->frames_ = std::make_unique<FrameQueue>(opts.Queue > 0 ? static_cast<size_t>(opts.Queue)
                                                             : kDefaultSlots);
  std::promise<Status> started;
  std::future<Status> opened = started.get_future();
  Result<std::thread> worker = util::StartThread(
      [c = cap.get(), opts, &system, p = &started] { CaptureRun(*c, opts, system).Run(p); });
  if (!worker) return worker.error();  // nothing was opened
  cap->thread_ = std::move(*worker);
  Status st = opened.get();
  // On an opening failure the thread has already closed the queue and done_, and joining it here
  // leaves nothing running.
  if (!st.ok()) {
    cap->thread_.join();
    return st.error();
  }
  return cap;
}

Result<std::unique_ptr<Capture>> Start(const Options& opts) {
  return Start(opts, platform::SessionAudio());
}

}  // namespace th::music
