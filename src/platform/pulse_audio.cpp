// SessionAudio(): the sound server of this session through libpulse, and the texts of
// its error codes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "platform/audio.h"
#include "platform/pulse_recorder.h"
#include "platform/pulse_session.h"
#include "util/thread_start.h"

namespace th::platform {

namespace {

constexpr std::chrono::milliseconds kListTime{5000};
// Level meters: one peak-detecting monitor per sink input, kept running between
// listings on a connection of their own, so that a listing reads levels at once. A
// device at a long latency (2 s is common) sends a new meter its first reading only
// after its next block, so a new meter of a playing input is waited for up to
// kFirstReading; after that the meters' own short latency keeps readings coming every
// 40 ms. Inputs metered at once (later ones read 0), readings kept per meter, and the
// time without a listing after which all meters and their connection close.
constexpr size_t kMaxMeters = 32;
constexpr uint32_t kMeterRate = 25;
constexpr std::chrono::milliseconds kReadingTime{1000 / kMeterRate};
constexpr size_t kMaxReadings = 64;
constexpr std::chrono::milliseconds kFirstReading{3000};
constexpr std::chrono::seconds kMeterIdle{60};

struct Meter {
  const PulseLib* pa = nullptr;
  pa_stream* stream = nullptr;
  std::deque<float> readings;  // newest last, at most kMaxReadings
  uint64_t count = 0;          // readings ever
  bool dead = false;
};

void OnMeterRead(pa_stream* stream, size_t, void* meter) {
  auto* m = static_cast<Meter*>(meter);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (m->pa->pa_stream_peek(stream, &data, &bytes) < 0) {
      m->dead = true;
      return;
    }
    if (bytes == 0) return;
    if (data != nullptr) {
      for (size_t at = 0; at + sizeof(float) <= bytes; at += sizeof(float)) {
        float v;
        std::memcpy(&v, static_cast<const char*>(data) + at, sizeof v);
        m->readings.push_back(std::isfinite(v) ? std::min(std::fabs(v), 1.0f) : 0.0f);
        if (m->readings.size() > kMaxReadings) m->readings.pop_front();
        ++m->count;
      }
    }
    m->pa->pa_stream_drop(stream);
  }
}

void OnMeterState(pa_stream* stream, void* meter) {
  auto* m = static_cast<Meter*>(meter);
  pa_stream_state_t state = m->pa->pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->dead = true;
}

// The meters between listings; see kMaxMeters. Any thread: one listing measures at a
// time, and a closer thread, alive while meters are, ends them after kMeterIdle.
class MeterBank {
 public:
  ~MeterBank() {
    closer_ = {};  // asks the closer to stop and waits for it
    std::lock_guard lock(mu_);
    closeLocked();
  }

  // Sets each input's peak: the highest of the newest readings that cover `window`
  // among those that came during this call (0 for an input that sent none).
  void Measure(const std::vector<PulseSink>& sinks, std::vector<AudioSinkInput>& inputs,
               std::chrono::milliseconds window) {
    std::unique_lock lock(mu_);
    last_call_ = PulseClock::now();
    if (session_ != nullptr && !session_->Ready()) closeLocked();
    if (session_ == nullptr) {
      auto s = PulseSession::Connect(PulseClock::now() + kListTime);
      if (!s) return;
      session_ = std::move(*s);
    }
    const PulseLib& pa = session_->pa();
    // Meters whose input went, or whose stream ended, go first.
    std::set<uint32_t> listed;
    for (const AudioSinkInput& in : inputs) listed.insert(in.index);
    for (auto it = meters_.begin(); it != meters_.end();) {
      if (it->second->dead || !listed.contains(it->first)) {
        CloseStream(pa, it->second->stream);
        it = meters_.erase(it);
      } else {
        ++it;
      }
    }
    std::map<uint32_t, std::string> monitor_of;
    for (const PulseSink& k : sinks) monitor_of[k.sink.index] = k.monitor_source;
    std::map<uint32_t, uint64_t> before;  // reading counts at the start of this call
    bool fresh = false;
    for (const AudioSinkInput& in : inputs) {
      auto have = meters_.find(in.index);
      if (have != meters_.end()) {
        before[in.index] = have->second->count;
        continue;
      }
      if (meters_.size() >= kMaxMeters) continue;
      auto source = monitor_of.find(in.sink);
      if (source == monitor_of.end()) continue;
      if (auto m = open(source->second, in.index)) {
        before[in.index] = 0;
        fresh = fresh || !in.corked;
        meters_[in.index] = std::move(m);
      }
    }
    // Every playing input's meter has a reading of this call, or has ended.
    auto all_read = [&] {
      for (const AudioSinkInput& in : inputs) {
        auto m = meters_.find(in.index);
        if (in.corked || m == meters_.end() || m->second->dead) continue;
        if (m->second->count == before[in.index]) return false;
      }
      return true;
    };
    // Running out of time is the normal end for an input that plays nothing.
    (void)session_->RunUntil(all_read, PulseClock::now() + (fresh ? kFirstReading : window),
                             "peak");
    const auto span = static_cast<uint64_t>(std::max<int64_t>(1, window / kReadingTime));
    for (AudioSinkInput& in : inputs) {
      auto m = meters_.find(in.index);
      if (m == meters_.end()) continue;
      const Meter& meter = *m->second;
      const uint64_t got = std::min<uint64_t>(
          {meter.count - before[in.index], span, static_cast<uint64_t>(meter.readings.size())});
      in.peak = got == 0 ? 0.0f
                         : *std::max_element(meter.readings.end() - static_cast<ptrdiff_t>(got),
                                             meter.readings.end());
    }
    if (!closer_running_ && !meters_.empty()) {
      if (closer_.joinable()) closer_.join();  // ended: it no longer needs the lock
      Result<std::jthread> closer =
          util::StartJThread([this](std::stop_token stop) { closeWhenIdle(stop); });
      if (!closer) {
        closeLocked();  // nothing would close them later: the next listing opens them again
        return;
      }
      closer_running_ = true;
      closer_ = std::move(*closer);
    }
  }

 private:
  std::unique_ptr<Meter> open(const std::string& source, uint32_t input) {
    const PulseLib& pa = session_->pa();
    pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kMeterRate, 1};
    pa_channel_map map;
    pa.pa_channel_map_init_auto(&map, 1, PA_CHANNEL_MAP_DEFAULT);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    // One reading a fragment; what waits between two listings is bounded.
    attr.fragsize = sizeof(float);
    attr.maxlength = kMaxReadings * sizeof(float);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    auto stream = OpenRecordStream(*session_, sample, map, source, input, attr, flags);
    if (!stream) return nullptr;
    auto m = std::make_unique<Meter>();
    m->pa = &pa;
    m->stream = *stream;
    pa.pa_stream_set_read_callback(m->stream, OnMeterRead, m.get());
    pa.pa_stream_set_state_callback(m->stream, OnMeterState, m.get());
    return m;
  }

  void closeLocked() {
    if (session_ != nullptr) {
      for (auto& [index, m] : meters_) CloseStream(session_->pa(), m->stream);
    }
    meters_.clear();
    session_.reset();
  }

  void closeWhenIdle(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      const auto until = last_call_ + kMeterIdle;
      if (PulseClock::now() >= until) {
        closeLocked();
        break;
      }
      idle_.wait_until(lock, stop, until, [] { return false; });
    }
    closer_running_ = false;
  }

  std::mutex mu_;
  std::condition_variable_any idle_;
  std::unique_ptr<PulseSession> session_;              // guarded by mu_
  std::map<uint32_t, std::unique_ptr<Meter>> meters_;  // by sink input; guarded by mu_
  PulseClock::time_point last_call_;                   // guarded by mu_
  bool closer_running_ = false;                        // guarded by mu_
  std::jthread closer_;                                // started under mu_
};

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<SoundServer> Probe(std::chrono::milliseconds timeout) override {
    const auto deadline = PulseClock::now() + timeout;
    auto s = PulseSession::Connect(deadline);
    if (!s) return s.error();
    return QueryServer(**s, deadline);
  }

  Result<AudioSnapshot> Snapshot(std::chrono::milliseconds peak_window) override {
    const auto deadline = PulseClock::now() + kListTime;
    auto s = PulseSession::Connect(deadline);
    if (!s) return s.error();
    AudioSnapshot out;
    auto server = QueryServer(**s, deadline);
    if (!server) return server.error();
    out.server = std::move(*server);
    auto sinks = QuerySinks(**s, deadline);
    if (!sinks) return sinks.error();
    auto inputs = QuerySinkInputs(**s, deadline);
    if (!inputs) return inputs.error();
    if (peak_window.count() > 0 && !inputs->empty()) meters_.Measure(*sinks, *inputs, peak_window);
    for (PulseSink& k : *sinks) out.sinks.push_back(std::move(k.sink));
    out.inputs = std::move(*inputs);
    return out;
  }

  Result<std::unique_ptr<AudioRecorder>> Connect(const RecordTarget& target) override {
    return ConnectPulseRecorder(target);
  }

 private:
  MeterBank meters_;
};

}  // namespace

std::string AudioError::Text() const {
  const char* text = nullptr;
  if (const PulseLib* pa = LoadedPulse(); pa != nullptr) text = pa->pa_strerror(Code);
  if (text == nullptr) return fmt::format("{} → 错误码 {}", Step, Code);
  return fmt::format("{} → {}", Step, text);
}

Error MakeAudioError(std::string step, int code) {
  auto detail = std::make_shared<AudioError>(std::move(step), code);
  Error e(detail->Text());
  e.WithDetail(detail);
  return e;
}

AudioSystem& SessionAudio() {
  // The library is loaded first, so that it outlives the meters the system closes at exit.
  static const bool loaded = LoadPulse().ok();
  (void)loaded;
  static PulseAudioSystem system;
  return system;
}

}  // namespace th::platform
