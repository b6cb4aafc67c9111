/*
 * Records from the sound server in one of two modes: the monitor of one sink (or the default
 * source) for the whole system, or one monitor stream per sink input whose process is the target
 * or a descendant, summed by a StreamMixer. The calls run ConnectPulseRecorder (which connects and
 * runs Setup), then MixFormat in whole-system mode, Begin, and Wait over and over. Every libpulse
 * callback runs inside the session's mainloop iteration during Setup, Begin or Wait, on the
 * caller's thread, so callbacks and methods share the recorder's state without locks. Audio read
 * in callbacks is queued and reaches the sink only from Wait.
 */
#include "platform/pulse_recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>

#include "platform/audio_mix.h"
#include "platform/process_tree.h"
#include "platform/pulse_session.h"

namespace th::platform {

namespace {

using std::chrono::milliseconds;

// One budget per setup step: connecting, the device query or subscription, and waiting for the
// first streams to become ready.
constexpr milliseconds kSetupTime{5000};
// The fragment size asked of the server; at 48000 Hz with 4-byte frames it is 480 frames, or 1920
// bytes per read.
constexpr int kFragmentMs = 10;
// Monitor streams of one program at a time, and re-creations of one input's monitor
// (after its input moved to another sink): bounds against a runaway program or server.
constexpr size_t kMaxMonitors = 64;
// Counted per sink input in retries_, and forgotten when the server reports that input removed.
constexpr int kMaxRetries = 10;
// How far one input of a program may fall behind before the others go on without it.
constexpr int kMixLagMs = 40;
// Audio held between two waits; older audio is dropped past this.
constexpr int kMaxQueuedMs = 2000;
// How long a program may be without streams once it had some before its recording ends:
// one that closes its stream between two tracks has opened the next by then.
constexpr milliseconds kGoneGrace{3000};

class PulseRecorder;

// One record stream: the sink monitor (whole system) or one sink input's monitor.
struct Monitor {
  // Lets the static stream callbacks, which get only this Monitor as userdata, reach the recorder.
  PulseRecorder* owner = nullptr;
  pa_stream* stream = nullptr;
  // PA_INVALID_INDEX marks the whole-system stream, whose death Reap turns into a failure instead
  // of a lost input.
  uint32_t input = PA_INVALID_INDEX;
  uint32_t pid = 0;
  // Stays -1 without a mixer (whole-system mode), where Drain queues audio directly.
  int mix_id = -1;
  // Set by OnState and never cleared; a connecting stream is neither ready nor dead.
  bool ready = false;
  bool dead = false;
};

// A sink input of the target waiting for its sink's monitor source name.
struct Lookup {
  PulseRecorder* owner = nullptr;
  AudioSinkInput input;
  // Filled by OnInputSink from the sink's record; it stays empty when the sink is not found.
  std::string source;
  pa_operation* op = nullptr;  // held until its answer is complete
};

// A silent packet stands for a hole the server reported and has empty data; discontinuity means
// audio was dropped before it.
struct Packet {
  std::string data;
  int64_t frames = 0;
  bool silent = false;
  bool discontinuity = false;
};

class PulseRecorder final : public AudioRecorder {
 public:
  PulseRecorder(std::unique_ptr<PulseSession> s, RecordTarget t)
      : s_(std::move(s)), target_(std::move(t)) {}
  ~PulseRecorder() override;

  Status Setup();
  std::string DeviceName() const override { return device_name_; }
  Result<AudioFormat> MixFormat() override;
  Status Begin(const AudioFormat& format) override;
  uint32_t BufferFrames() const override { return buffer_frames_; }
  AudioWake Wait(milliseconds timeout, const AudioPacketSink& sink) override;
  Error Failure() const override { return failure_; }

 private:
  static void OnWake(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t, void* self);
  static void OnState(pa_stream* stream, void* monitor);
  static void OnRead(pa_stream* stream, size_t, void* monitor);
  static void OnOverflow(pa_stream*, void* monitor);
  static void OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t index, void* self);
  static void OnInputInfo(pa_context*, const pa_sink_input_info* i, int eol, void* self);
  static void OnInputSink(pa_context*, const pa_sink_info* i, int eol, void* lookup);

  void Log(const std::string& line) const {
    if (target_.log) target_.log(line);
  }
  // Keeps only the first error, so Failure() reports that one and later ones are dropped.
  void Fail(Error e) {
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(e);
  }
  pa_buffer_attr Attr() const;
  Monitor* AddMonitor(pa_stream* stream, const AudioSinkInput* input);
  void CloseMonitors();
  void CancelLookups();
  bool Wanted(uint32_t input) const;
  void Consider(const AudioSinkInput& in);
  void AskInput(uint32_t index);
  void StartMonitor(const AudioSinkInput& in, const std::string& source);
  void Drain(Monitor& m);
  void Reap();
  void Queue(std::string_view data, int64_t frames, bool silent);
  bool Deliver(const AudioPacketSink& sink);
  bool Settled() const;
  bool StreamsGone();
  Status BeginSystem(const pa_sample_spec& sample, const pa_channel_map& map);
  Status BeginProcess(const AudioFormat& format);

  std::unique_ptr<PulseSession> s_;
  RecordTarget target_;
  // The io events that watch stop_fd and exit_fd, freed in the destructor.
  std::vector<pa_io_event*> wakes_;
  // Set by OnWake and read by Wait.
  bool stop_ = false;
  bool exited_ = false;
  bool failed_ = false;
  Error failure_;

  PulseSink sink_;  // whole system: what is recorded
  std::string device_name_;
  pa_sample_spec sample_{};
  pa_channel_map map_{};
  // Bytes per frame of the format given to Begin; 0 until then.
  size_t frame_bytes_ = 0;
  // One second of frames until BeginSystem reads the server's real maxlength.
  uint32_t buffer_frames_ = 0;

  // Held by unique_ptr so the Monitor addresses given to libpulse stay put when the vector grows.
  std::vector<std::unique_ptr<Monitor>> monitors_;
  bool had_streams_ = false;  // a stream of the target was recorded
  // When the target was first seen with no streams; cleared whenever it has a stream or a look-up
  // is pending.
  std::optional<PulseClock::time_point> gone_since_;
  // Present only in per-process mode once Begin has started; callbacks test it to tell the modes
  // apart and to ignore sink inputs before Begin lists them.
  std::optional<StreamMixer> mixer_;
  std::set<uint32_t> ignored_;  // sink inputs of other programs
  // Re-creations per sink input index, checked against kMaxRetries.
  std::map<uint32_t, int> retries_;
  // A list, so the address of each Lookup, passed to libpulse as userdata, survives insertion and
  // removal of others.
  std::list<Lookup> lookups_;
  int queries_ = 0;  // sink input look-ups under way

  std::deque<Packet> packets_;
  // Sum of the data sizes in packets_, kept under kMaxQueuedMs worth by Queue.
  size_t queued_bytes_ = 0;
  bool lost_ = false;  // audio was lost since the last packet
};

// The subscribe callback goes first so no event reaches a recorder being torn down; streams and
// look-ups are released before the io events, and s_, declared first, is destroyed last with its
// context and mainloop.
PulseRecorder::~PulseRecorder() {
  const PulseLib& pa = s_->pa();
  pa.pa_context_set_subscribe_callback(s_->context(), nullptr, nullptr);
  CloseMonitors();
  CancelLookups();
  for (pa_io_event* e : wakes_) s_->api()->io_free(e);
}

// The fd decides the flag: stop_fd means a stop request, any other watched fd (exit_fd) means the
// target exited.
void PulseRecorder::OnWake(pa_mainloop_api* api, pa_io_event* e, int fd, pa_io_event_flags_t,
                           void* self) {
  auto* r = static_cast<PulseRecorder*>(self);
  if (fd == r->target_.stop_fd) {
    r->stop_ = true;
  } else {
    r->exited_ = true;
  }
  api->io_enable(e, PA_IO_EVENT_NULL);  // it stays readable; one notice is enough
}

// Registers the wake fds, then either resolves the device to record (whole system) or subscribes
// to sink-input events (per process); all steps share one kSetupTime deadline.
Status PulseRecorder::Setup() {
  for (int fd : {target_.stop_fd, target_.exit_fd}) {
    if (fd < 0) continue;
    wakes_.push_back(s_->api()->io_new(s_->api(), fd, PA_IO_EVENT_INPUT, OnWake, this));
  }
  const auto deadline = PulseClock::now() + kSetupTime;
  if (target_.whole_system) {
    Result<PulseSink> found = Error();
    // An input device is recorded directly: QuerySource stores the source's own name as
    // monitor_source.
    if (target_.input_device) {
      found = QuerySource(*s_, "@DEFAULT_SOURCE@", deadline);
    } else {
      // An empty device name means the server's default sink.
      std::string name = target_.device.empty() ? "@DEFAULT_SINK@" : target_.device;
      found = QuerySink(*s_, name, deadline);
      Log(fmt::format("pa_context_get_sink_info_by_name({}) → {}", name,
                      found ? "成功，录 " + found->monitor_source : found.error().message()));
    }
    if (!found) return found.error();
    sink_ = std::move(*found);
    device_name_ = sink_.sink.description;
    return Ok();
  }
  // Events reaching OnEvent before Begin makes the mixer are ignored; Begin's own listing covers
  // the inputs that exist by then.
  s_->pa().pa_context_set_subscribe_callback(s_->context(), OnEvent, this);
  pa_operation* op = s_->pa().pa_context_subscribe(s_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT,
                                                   nullptr, nullptr);
  return s_->Await(op, deadline, "pa_context_subscribe");
}

// Only whole-system mode has a device format to offer; in per-process mode Begin accepts float32
// or 16-bit integer only.
Result<AudioFormat> PulseRecorder::MixFormat() {
  if (!target_.whole_system) return MakeAudioError("pa_context_get_sink_info", PA_ERR_NOTSUPPORTED);
  return FormatOfSample(s_->pa(), sink_.sample, sink_.map);
}

// maxlength is one second of audio and fragsize kFragmentMs of whole frames (44100 Hz gives 441
// frames, times frame_bytes_); -1 leaves the other fields to the server.
pa_buffer_attr PulseRecorder::Attr() const {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(sample_.rate * frame_bytes_);  // 1 s
  attr.fragsize = static_cast<uint32_t>(sample_.rate * kFragmentMs / 1000 * frame_bytes_);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  return attr;
}

// Wires the three stream callbacks to the new Monitor and registers it with the mixer when there
// is one; a null input means the whole-system stream, and any other input arms the StreamsGone
// check through had_streams_.
Monitor* PulseRecorder::AddMonitor(pa_stream* stream, const AudioSinkInput* input) {
  auto m = std::make_unique<Monitor>();
  m->owner = this;
  m->stream = stream;
  if (input != nullptr) {
    m->input = input->index;
    m->pid = input->pid;
    had_streams_ = true;
  }
  if (mixer_) m->mix_id = mixer_->AddInput();
  const PulseLib& pa = s_->pa();
  pa.pa_stream_set_state_callback(stream, OnState, m.get());
  pa.pa_stream_set_read_callback(stream, OnRead, m.get());
  pa.pa_stream_set_overflow_callback(stream, OnOverflow, m.get());
  monitors_.push_back(std::move(m));
  return monitors_.back().get();
}

// CloseStream detaches the callbacks before releasing each stream, so none can reach a Monitor
// freed by clear().
void PulseRecorder::CloseMonitors() {
  for (auto& m : monitors_) CloseStream(s_->pa(), m->stream);
  monitors_.clear();
}

// Each operation's callback holds a pointer into lookups_, so it is cancelled before the list is
// cleared.
void PulseRecorder::CancelLookups() {
  for (Lookup& l : lookups_) {
    s_->pa().pa_operation_cancel(l.op);
    s_->pa().pa_operation_unref(l.op);
  }
  lookups_.clear();
}

// Two channels of 16 bits give frame_bytes_ 4; buffer_frames_ starts at one second to match Attr's
// maxlength. A failure leaves no stream, look-up or mixer behind.
Status PulseRecorder::Begin(const AudioFormat& format) {
  pa_sample_spec sample;
  pa_channel_map map;
  if (Status st = SampleOfFormat(s_->pa(), format, &sample, &map); !st.ok()) return st;
  sample_ = sample;
  map_ = map;
  frame_bytes_ = static_cast<size_t>(format.channels) * static_cast<size_t>(format.bits / 8);
  buffer_frames_ = sample.rate;
  Status st = target_.whole_system ? BeginSystem(sample, map) : BeginProcess(format);
  if (!st.ok()) {
    CloseMonitors();
    CancelLookups();
    mixer_.reset();
    return st;
  }
  return Ok();
}

// PA_STREAM_DONT_MOVE keeps the server from moving the stream to another device, so a vanished
// device kills the stream and Reap reports it.
Status PulseRecorder::BeginSystem(const pa_sample_spec& sample, const pa_channel_map& map) {
  auto stream = OpenRecordStream(
      *s_, sample, map, sink_.monitor_source, PA_INVALID_INDEX, Attr(),
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
  if (!stream) return stream.error();
  Monitor* m = AddMonitor(*stream, nullptr);
  Status st = s_->RunUntil([&] { return m->ready || m->dead; }, PulseClock::now() + kSetupTime,
                           "pa_stream_connect_record");
  // A stream that died during setup still ends RunUntil successfully, so its death is turned into
  // an error here.
  if (st.ok() && m->dead) st = s_->CallFailed("pa_stream_connect_record");
  if (!st.ok()) return st;
  // Replaces the one-second guess with the server's maxlength in frames, e.g. 192000 bytes / 4 =
  // 48000.
  if (const pa_buffer_attr* got = s_->pa().pa_stream_get_buffer_attr(m->stream);
      got != nullptr && frame_bytes_ > 0) {
    buffer_frames_ = static_cast<uint32_t>(got->maxlength / frame_bytes_);
  }
  return Ok();
}

Status PulseRecorder::BeginProcess(const AudioFormat& format) {
  // The mixer is told only the channel count and whether samples are float, so only float32 and
  // 16-bit integer are accepted here.
  if (!(format.is_float && format.bits == 32) && !(!format.is_float && format.bits == 16)) {
    return MakeAudioError("pa_stream_new", PA_ERR_NOTSUPPORTED);
  }
  // The lag in frames: 48000 Hz × 40 / 1000 = 1920.
  mixer_.emplace(format.channels, format.is_float,
                 static_cast<int64_t>(sample_.rate) * kMixLagMs / 1000);
  const auto deadline = PulseClock::now() + kSetupTime;
  // Inputs that exist now are listed here; later ones arrive through OnEvent, which acts once
  // mixer_ exists.
  auto inputs = QuerySinkInputs(*s_, deadline);
  if (!inputs) return inputs.error();
  for (const AudioSinkInput& in : *inputs) Consider(in);
  // Waits until every look-up is answered and each monitor is ready or dead.
  Status st = s_->RunUntil([&] { return Settled(); }, deadline, "pa_stream_connect_record");
  if (!st.ok()) return st;
  Log(fmt::format("PID {} 及其子进程现有 {} 个播放流在录", target_.pid, monitors_.size()));
  return Ok();
}

bool PulseRecorder::Settled() const {
  // queries_ counts input-info requests still open, which may add look-ups.
  if (!lookups_.empty() || queries_ > 0) return false;
  for (const auto& m : monitors_) {
    if (!m->ready && !m->dead) return false;
  }
  return true;
}

// Applies only in per-process mode after a stream was recorded. The timer starts at the first call
// that finds no monitors and nothing pending, any stream or pending work resets it, and kGoneGrace
// later (3 s after the last stream ended) it reports true.
bool PulseRecorder::StreamsGone() {
  if (!mixer_ || !had_streams_ || !monitors_.empty() || !Settled()) {
    gone_since_.reset();
    return false;
  }
  const auto now = PulseClock::now();
  if (!gone_since_) {
    gone_since_ = now;
    Log(fmt::format("PID {} 及其子进程的播放流都没了", target_.pid));
  }
  return now - *gone_since_ >= kGoneGrace;
}

// An input counts as handled while it has a live monitor or a pending look-up; a dead monitor not
// yet reaped does not count.
bool PulseRecorder::Wanted(uint32_t input) const {
  for (const auto& m : monitors_) {
    if (m->input == input && !m->dead) return true;
  }
  for (const Lookup& l : lookups_) {
    if (l.input.index == input) return true;
  }
  return false;
}

// Filters a sink input down to the target's process tree, then starts the asynchronous query for
// its sink's monitor source, which OnInputSink finishes.
void PulseRecorder::Consider(const AudioSinkInput& in) {
  if (!mixer_ || ignored_.count(in.index) != 0 || Wanted(in.index)) return;
  // A pid of 0 means SinkInputOf found none; such inputs stay ignored until the server removes
  // them.
  if (in.pid == 0 ||
      !IsSameOrDescendant(static_cast<pid_t>(in.pid), static_cast<pid_t>(target_.pid))) {
    ignored_.insert(in.index);
    return;
  }
  // Monitors and pending look-ups both count; a refused input is not added to ignored_, so a later
  // event may try it again.
  if (monitors_.size() + lookups_.size() >= kMaxMonitors) {
    Log(fmt::format("播放流 #{}（PID {}）没有录：同时最多录 {} 个", in.index, in.pid,
                    kMaxMonitors));
    return;
  }
  lookups_.push_back(Lookup{this, in, "", nullptr});
  Lookup& l = lookups_.back();
  // The list element's address is the userdata; std::list never moves elements.
  l.op = s_->pa().pa_context_get_sink_info_by_index(s_->context(), in.sink, OnInputSink, &l);
  // No operation was started, so the entry is dropped and Wanted no longer treats the input as
  // pending.
  if (l.op == nullptr) {
    lookups_.pop_back();
    Log(fmt::format("播放流 #{}：{}", in.index,
                    s_->CallFailed("pa_context_get_sink_info_by_index").message()));
  }
}

// Called once per record (eol 0) and once at the end mark; only the end acts, so the source name
// is known before a stream opens. An error end or an empty answer leaves source empty and only
// logs.
void PulseRecorder::OnInputSink(pa_context*, const pa_sink_info* i, int eol, void* lookup) {
  auto* l = static_cast<Lookup*>(lookup);
  if (eol == 0) {
    if (i != nullptr) l->source = ServerText(i->monitor_source_name);
    return;
  }
  PulseRecorder* r = l->owner;
  if (!l->source.empty()) {
    r->StartMonitor(l->input, l->source);
  } else {
    r->Log(fmt::format("播放流 #{} 所在的播放设备 #{} 不见了", l->input.index, l->input.sink));
  }
  // l points into lookups_, so its op is released before remove_if frees it.
  r->s_->pa().pa_operation_unref(l->op);
  r->lookups_.remove_if([&](const Lookup& x) { return &x == l; });
}

// Records the sink's monitor source, restricted by set_monitor_stream to this one input. A failure
// only logs, leaving the input with neither monitor nor look-up, so a later event for it can try
// again.
void PulseRecorder::StartMonitor(const AudioSinkInput& in, const std::string& source) {
  auto stream = OpenRecordStream(
      *s_, sample_, map_, source, in.index, Attr(),
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
  std::string who = fmt::format("播放流 #{}（PID {}，{}）", in.index, in.pid,
                                in.app_name.empty() ? "无名" : in.app_name);
  if (!stream) {
    Log(who + "：" + stream.error().message());
    return;
  }
  AddMonitor(*stream, &in);
  Log(who + "：pa_stream_set_monitor_stream → 开始录音");
}

void PulseRecorder::OnState(pa_stream* stream, void* monitor) {
  auto* m = static_cast<Monitor*>(monitor);
  pa_stream_state_t state = m->owner->s_->pa().pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) m->ready = true;
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->dead = true;
}

// Drains everything available, not only the announced length.
void PulseRecorder::OnRead(pa_stream*, size_t, void* monitor) {
  auto* m = static_cast<Monitor*>(monitor);
  m->owner->Drain(*m);
}

// The next queued packet carries the loss as a discontinuity.
void PulseRecorder::OnOverflow(pa_stream*, void* monitor) {
  static_cast<Monitor*>(monitor)->owner->lost_ = true;
}

// Pairs peek with drop until peek yields 0 bytes; drop must not follow an empty peek. A null
// pointer with bytes > 0 is a hole: an empty view with its frames counted, queued as silent in
// whole-system mode or written to the mixer. Example: 1920 bytes / 4 = 480 frames.
void PulseRecorder::Drain(Monitor& m) {
  const PulseLib& pa = s_->pa();
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa.pa_stream_peek(m.stream, &data, &bytes) < 0) {
      Fail(s_->CallFailed("pa_stream_peek"));
      return;
    }
    if (bytes == 0) return;
    const auto frames = static_cast<int64_t>(frame_bytes_ > 0 ? bytes / frame_bytes_ : 0);
    std::string_view view;
    if (data != nullptr) view = std::string_view(static_cast<const char*>(data), bytes);
    if (mixer_) {
      mixer_->Write(m.mix_id, view, frames);
    } else {
      Queue(view, frames, data == nullptr);
    }
    if (pa.pa_stream_drop(m.stream) < 0) {
      Fail(s_->CallFailed("pa_stream_drop"));
      return;
    }
  }
}

// Only sink-input events matter. A removal forgets the index in ignored_ and retries_, so a reused
// index is judged afresh.
void PulseRecorder::OnEvent(pa_context*, pa_subscription_event_type_t t, uint32_t index,
                            void* self) {
  auto* r = static_cast<PulseRecorder*>(self);
  if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
  if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
    r->ignored_.erase(index);
    r->retries_.erase(index);
    return;
  }
  // From the moment Begin lists the inputs (the mixer is made just before), a new one
  // is looked at; one that came earlier is in that list.
  if (!r->mixer_ || r->ignored_.count(index) != 0 || r->Wanted(index)) return;
  r->AskInput(index);
}

// The op is released at once; completion is tracked by queries_, which OnInputInfo lowers at the
// end mark. A request that cannot be sent is not counted.
void PulseRecorder::AskInput(uint32_t index) {
  pa_operation* op =
      s_->pa().pa_context_get_sink_input_info(s_->context(), index, OnInputInfo, this);
  if (op == nullptr) return;
  ++queries_;
  s_->pa().pa_operation_unref(op);
}

// Records go to Consider; the end mark, normal or an error for an input already gone, closes the
// request.
void PulseRecorder::OnInputInfo(pa_context*, const pa_sink_input_info* i, int eol, void* self) {
  auto* r = static_cast<PulseRecorder*>(self);
  if (eol != 0) {
    --r->queries_;
    return;
  }
  if (i != nullptr) r->Consider(SinkInputOf(r->s_->pa(), *i));
}

// Frees dead streams from Wait, outside the stream callbacks. A dead whole-system stream stays
// listed and only fails the recorder; Fail keeps the first error.
void PulseRecorder::Reap() {
  for (auto it = monitors_.begin(); it != monitors_.end();) {
    Monitor& m = **it;
    if (!m.dead) {
      ++it;
      continue;
    }
    if (m.input == PA_INVALID_INDEX) {
      // The whole-system stream ends only when its device went away or the server
      // refused it.
      Fail(s_->CallFailed("pa_stream（" + sink_.monitor_source + "）"));
      ++it;
      continue;
    }
    Log(fmt::format("播放流 #{}（PID {}）的录音结束了", m.input, m.pid));
    const uint32_t input = m.input;
    if (mixer_) mixer_->RemoveInput(m.mix_id);
    CloseStream(s_->pa(), m.stream);
    it = monitors_.erase(it);
    // Still there: it moved to another sink, which ends its monitor; record it anew.
    if (++retries_[input] <= kMaxRetries) AskInput(input);
  }
}

// Data is cut to whole frames (frames × frame_bytes_), and silent packets keep empty data. The
// oldest packets go once the queue would exceed kMaxQueuedMs: 48000 Hz × 4 bytes × 2000 / 1000 =
// 384000 bytes. An empty queue still takes a larger packet. The new packet is marked when anything
// was dropped now or an overflow was flagged.
void PulseRecorder::Queue(std::string_view data, int64_t frames, bool silent) {
  if (frames <= 0) return;
  Packet p;
  p.data = std::string(data.substr(0, static_cast<size_t>(frames) * frame_bytes_));
  p.frames = frames;
  p.silent = silent;
  const size_t limit = sample_.rate * frame_bytes_ * kMaxQueuedMs / 1000;
  while (!packets_.empty() && queued_bytes_ + p.data.size() > limit) {
    queued_bytes_ -= packets_.front().data.size();
    packets_.pop_front();
    lost_ = true;
  }
  p.discontinuity = lost_;
  lost_ = false;
  queued_bytes_ += p.data.size();
  packets_.push_back(std::move(p));
}

// In per-process mode it first queues whatever mix the mixer has ready, then hands every queued
// packet to sink in order; false means nothing was queued.
bool PulseRecorder::Deliver(const AudioPacketSink& sink) {
  if (mixer_) {
    std::string mixed;
    if (int64_t frames = mixer_->Take(&mixed); frames > 0) Queue(mixed, frames, false);
  }
  if (packets_.empty()) return false;
  while (!packets_.empty()) {
    Packet p = std::move(packets_.front());
    packets_.pop_front();
    queued_bytes_ -= p.data.size();
    sink(AudioPacket{p.data, p.frames, p.silent, p.discontinuity});
  }
  return true;
}

// Each pass reaps dead streams, then checks stop, target exit, failure, data and streams gone in
// that order, and only then runs one mainloop iteration for the remaining time; what its callbacks
// change is seen on the next pass, including a poll error or a lost connection turned into a
// failure.
AudioWake PulseRecorder::Wait(milliseconds timeout, const AudioPacketSink& sink) {
  const auto deadline = PulseClock::now() + timeout;
  for (;;) {
    Reap();
    if (stop_) return AudioWake::kStopped;
    if (exited_) return AudioWake::kTargetExited;
    if (failed_) return AudioWake::kFailed;
    if (Deliver(sink)) return AudioWake::kData;
    if (StreamsGone()) return AudioWake::kStreamsGone;
    const auto now = PulseClock::now();
    auto left = deadline - now;
    if (left <= PulseClock::duration::zero()) return AudioWake::kTimeout;
    // The end of the grace comes without an event from the server.
    if (gone_since_) {
      // Example: gone for 2.5 s with 5 s of timeout left, the iteration waits at most 0.5 s.
      left = std::clamp<PulseClock::duration>(*gone_since_ + kGoneGrace - now,
                                              PulseClock::duration::zero(), left);
    }
    if (!s_->Iterate(std::chrono::duration_cast<std::chrono::microseconds>(left))) {
      Fail(MakeAudioError("pa_mainloop_poll", PA_ERR_INTERNAL));
    } else if (!s_->Ready()) {
      Fail(s_->CallFailed("与声音服务的连接"));
    }
  }
}

}  // namespace

// The connection gets its own kSetupTime deadline and Setup another; a recorder that fails Setup
// is destroyed, which undoes the subscription and frees the io events.
Result<std::unique_ptr<AudioRecorder>> ConnectPulseRecorder(const RecordTarget& target) {
  auto session = PulseSession::Connect(PulseClock::now() + kSetupTime);
  if (!session) return session.error();
  auto r = std::make_unique<PulseRecorder>(std::move(*session), target);
  if (Status st = r->Setup(); !st.ok()) return st.error();
  return std::unique_ptr<AudioRecorder>(std::move(r));
}

}  // namespace th::platform
