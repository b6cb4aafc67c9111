// SessionAudio(): the sound server of this session through libpulse, and the texts of
// its error codes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "platform/audio.h"
#include "platform/pulse_recorder.h"
#include "platform/pulse_session.h"

namespace th::platform {

namespace {

constexpr std::chrono::milliseconds kListTime{5000};
// Inputs measured at once; later ones read 0. The rate of the peak streams: one value
// per 40 ms, as level meters of this platform use.
constexpr size_t kMaxMeters = 32;
constexpr uint32_t kMeterRate = 25;
constexpr int kMeterReadings = 2;

struct Meter {
  const PulseLib* pa = nullptr;
  pa_stream* stream = nullptr;
  float peak = 0;
  int readings = 0;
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
        if (std::isfinite(v)) m->peak = std::max(m->peak, std::min(std::fabs(v), 1.0f));
        ++m->readings;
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

// Runs one peak-detecting monitor per input, all together, for at most `window`.
void MeasurePeaks(PulseSession& s, const std::vector<PulseSink>& sinks,
                  std::vector<AudioSinkInput>& inputs, std::chrono::milliseconds window) {
  const PulseLib& pa = s.pa();
  std::map<uint32_t, std::string> monitor_of;
  for (const PulseSink& k : sinks) monitor_of[k.sink.index] = k.monitor_source;
  pa_sample_spec sample{PA_SAMPLE_FLOAT32LE, kMeterRate, 1};
  pa_channel_map map;
  pa.pa_channel_map_init_auto(&map, 1, PA_CHANNEL_MAP_DEFAULT);
  pa_buffer_attr attr;
  std::memset(&attr, 0xFF, sizeof attr);
  attr.fragsize = sizeof(float);
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                     PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);

  std::vector<std::unique_ptr<Meter>> meters(inputs.size());
  for (size_t i = 0; i < inputs.size() && i < kMaxMeters; ++i) {
    auto source = monitor_of.find(inputs[i].sink);
    if (source == monitor_of.end()) continue;
    auto stream = OpenRecordStream(s, sample, map, source->second, inputs[i].index, attr, flags);
    if (!stream) continue;
    auto m = std::make_unique<Meter>();
    m->pa = &pa;
    m->stream = *stream;
    pa.pa_stream_set_read_callback(m->stream, OnMeterRead, m.get());
    pa.pa_stream_set_state_callback(m->stream, OnMeterState, m.get());
    meters[i] = std::move(m);
  }
  auto all_read = [&] {
    return std::all_of(meters.begin(), meters.end(), [](const auto& m) {
      return m == nullptr || m->dead || m->readings >= kMeterReadings;
    });
  };
  // Running out of time is the normal end for a paused input; the peaks stand as read.
  (void)s.RunUntil(all_read, PulseClock::now() + window, "peak");
  for (size_t i = 0; i < meters.size(); ++i) {
    if (meters[i] == nullptr) continue;
    inputs[i].peak = meters[i]->peak;
    CloseStream(pa, meters[i]->stream);
  }
}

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
    if (peak_window.count() > 0 && !inputs->empty())
      MeasurePeaks(**s, *sinks, *inputs, peak_window);
    for (PulseSink& k : *sinks) out.sinks.push_back(std::move(k.sink));
    out.inputs = std::move(*inputs);
    return out;
  }

  Result<std::unique_ptr<AudioRecorder>> Connect(const RecordTarget& target) override {
    return ConnectPulseRecorder(target);
  }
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
  static PulseAudioSystem system;
  return system;
}

}  // namespace th::platform
