/*
 * Wraps one libpulse mainloop and context per PulseSession and drives them synchronously: a
 * request is issued with a C callback, then RunUntil or Await iterates the loop on the caller's
 * thread until a condition holds, the context fails or a deadline passes. The query helpers
 * collect callback records into a Listing on the stack, which works because Await returns only
 * after the operation finished or was cancelled. Also converts between AudioFormat and the
 * server's sample spec and channel map, and bounds server strings and passes them to
 * util::ToValidUTF8.
 */
#include "platform/pulse_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>

#include "util/text.h"

namespace th::platform {

namespace {

// strnlen stops at this many bytes even when a server string lacks its terminator.
constexpr size_t kMaxText = 1024;
constexpr char kClientName[] = "Tarnhold";
constexpr char kStreamName[] = "Tarnhold 音乐共享";

// Windows layout bits of the server's channel positions; 0 = no such bit.
uint32_t PositionBit(pa_channel_position_t p) {
  switch (p) {
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return 0x1;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return 0x2;
    case PA_CHANNEL_POSITION_FRONT_CENTER:
      return 0x4;
    case PA_CHANNEL_POSITION_LFE:
      return 0x8;
    case PA_CHANNEL_POSITION_REAR_LEFT:
      return 0x10;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
      return 0x20;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      return 0x40;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return 0x80;
    case PA_CHANNEL_POSITION_REAR_CENTER:
      return 0x100;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
      return 0x200;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
      return 0x400;
    case PA_CHANNEL_POSITION_TOP_CENTER:
      return 0x800;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
      return 0x1000;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
      return 0x2000;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
      return 0x4000;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return 0x8000;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return 0x10000;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return 0x20000;
    // Mono, aux and other positions have no bit, so a map holding one gets no mask.
    default:
      return 0;
  }
}

// Builds a mask only when each channel has a bit and the bits strictly ascend; an unmapped,
// repeated or out-of-order position, or a single channel, gives 0. Example: front-left,
// front-right gives 0x1 | 0x2 = 0x3; right before left gives 0.
uint32_t MaskOfMap(const pa_channel_map& map) {
  uint32_t mask = 0;
  uint32_t last = 0;
  for (unsigned i = 0; i < map.channels && i < PA_CHANNELS_MAX; ++i) {
    uint32_t bit = PositionBit(map.map[i]);
    if (bit == 0 || bit <= last) return 0;
    mask |= bit;
    last = bit;
  }
  return map.channels > 1 ? mask : 0;
}

// The state of a listing while its callbacks run.
template <typename T>
struct Listing {
  std::vector<T> items;
  bool done = false;
  // Set by an end mark with eol < 0, an error end; the operation itself still finishes.
  bool failed = false;
};

// Ends a listing at its end mark (eol); true when `i` is a record to keep.
template <typename T>
bool Keep(Listing<T>* l, const void* i, int eol) {
  if (eol != 0) {
    l->failed = eol < 0;
    l->done = true;
    return false;
  }
  return i != nullptr && l->items.size() < kMaxListed;
}

// Server info has no end mark: one call with the record, or with nullptr on failure.
void OnServer(pa_context*, const pa_server_info* i, void* userdata) {
  auto* l = static_cast<Listing<SoundServer>*>(userdata);
  if (i != nullptr) {
    l->items.push_back(SoundServer{ServerText(i->server_name), ServerText(i->server_version),
                                   ServerText(i->default_sink_name)});
  } else {
    l->failed = true;
  }
  l->done = true;
}

void OnSink(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
  auto* l = static_cast<Listing<PulseSink>*>(userdata);
  if (!Keep(l, i, eol)) return;
  PulseSink s;
  s.sink = AudioSink{i->index, ServerText(i->name), ServerText(i->description)};
  s.monitor_source = ServerText(i->monitor_source_name);
  s.sample = i->sample_spec;
  s.map = i->channel_map;
  l->items.push_back(std::move(s));
}

void OnSource(pa_context*, const pa_source_info* i, int eol, void* userdata) {
  auto* l = static_cast<Listing<PulseSink>*>(userdata);
  // Keeps only the first record; the source's own name becomes monitor_source, so the recorder
  // opens it as it would a sink monitor.
  if (!Keep(l, i, eol) || !l->items.empty()) return;
  PulseSink s;
  s.sink = AudioSink{i->index, ServerText(i->name), ServerText(i->description)};
  s.monitor_source = s.sink.name;
  s.sample = i->sample_spec;
  s.map = i->channel_map;
  l->items.push_back(std::move(s));
}

// SinkInputOf needs the function table, so the listing carries it.
struct InputListing : Listing<AudioSinkInput> {
  const PulseLib* pa = nullptr;
};

void OnSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* userdata) {
  auto* l = static_cast<InputListing*>(userdata);
  if (!Keep(l, i, eol)) return;
  l->items.push_back(SinkInputOf(*l->pa, *i));
}

// Await covers a null operation, a timeout and a lost context; failed adds the case where the
// server ended the listing with an error.
template <typename T>
Status RunListing(PulseSession& s, pa_operation* op, Listing<T>& l, PulseClock::time_point deadline,
                  std::string_view step) {
  if (Status st = s.Await(op, deadline, step); !st.ok()) return st;
  if (l.failed) return s.CallFailed(step);
  return Ok();
}

}  // namespace

// Null gives an empty string; the byte limit may cut a multi-byte character, which reaches
// ToValidUTF8 as it is.
std::string ServerText(const char* s) {
  if (s == nullptr) return "";
  std::string_view v(s, strnlen(s, kMaxText));
  return util::ToValidUTF8(v);
}

AudioSinkInput SinkInputOf(const PulseLib& pa, const pa_sink_input_info& info) {
  AudioSinkInput in;
  in.index = info.index;
  in.sink = info.sink;
  in.corked = info.corked != 0;
  in.app_name = ServerText(pa.pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_NAME));
  // The process id the client states is the one of its own namespace: a program in a
  // sandbox (Flatpak) gives a number that means another process here. PipeWire adds the
  // one its socket saw, which is this system's.
  for (const char* key : {kHostPidProperty, PA_PROP_APPLICATION_PROCESS_ID}) {
    std::string pid = ServerText(pa.pa_proplist_gets(info.proplist, key));
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), value);
    // Only a whole, nonzero decimal counts: "1234" gives 1234, while "12ab", "-5", an empty
    // string, "0" or a value beyond uint32_t move on to the next key. pid stays 0 when no key
    // parses.
    if (!pid.empty() && ec == std::errc() && end == pid.data() + pid.size() && value != 0) {
      in.pid = value;
      break;
    }
  }
  return in;
}

// Maps only the four little-endian formats; the rate is capped at the largest int.
Result<AudioFormat> FormatOfSample(const PulseLib& pa, const pa_sample_spec& sample,
                                   const pa_channel_map& map) {
  AudioFormat f;
  f.channels = sample.channels;
  f.rate = static_cast<int>(std::min<uint32_t>(sample.rate, 0x7FFFFFFF));
  switch (sample.format) {
    case PA_SAMPLE_S16LE:
      f.bits = 16;
      break;
    case PA_SAMPLE_S24LE:
      f.bits = 24;
      break;
    case PA_SAMPLE_S32LE:
      f.bits = 32;
      break;
    case PA_SAMPLE_FLOAT32LE:
      f.bits = 32;
      f.is_float = true;
      break;
    default: {
      const char* name = pa.pa_sample_format_to_string(sample.format);
      return Error(fmt::format("播放设备的采样格式 {} 没法直接读取", name ? name : "?"));
    }
  }
  // A map whose channel count differs from the sample's gets no mask (0).
  if (map.channels == sample.channels) f.channel_mask = MaskOfMap(map);
  return f;
}

// Reverses FormatOfSample, with the mask turned back into channel positions when it names exactly
// one per channel.
Status SampleOfFormat(const PulseLib& pa, const AudioFormat& f, pa_sample_spec* sample,
                      pa_channel_map* map) {
  if (f.is_float && f.bits == 32) {
    sample->format = PA_SAMPLE_FLOAT32LE;
  } else if (!f.is_float && f.bits == 16) {
    sample->format = PA_SAMPLE_S16LE;
  } else if (!f.is_float && f.bits == 24) {
    sample->format = PA_SAMPLE_S24LE;
  } else if (!f.is_float && f.bits == 32) {
    sample->format = PA_SAMPLE_S32LE;
  } else {
    return MakeAudioError("pa_stream_new", PA_ERR_NOTSUPPORTED);
  }
  // Clamped before the checks so a bad value cannot wrap: 300 channels become 255, which the
  // PA_CHANNELS_MAX check then rejects.
  sample->rate = static_cast<uint32_t>(std::max(f.rate, 0));
  sample->channels = static_cast<uint8_t>(std::clamp(f.channels, 0, 255));
  if (f.channels < 1 || f.channels > static_cast<int>(PA_CHANNELS_MAX) ||
      pa.pa_sample_spec_valid(sample) == 0) {
    return MakeAudioError("pa_stream_new", PA_ERR_INVALID);
  }
  // The positions of the mask in ascending bit order, when it names one per channel;
  // else the Windows order for the channel count.
  map->channels = sample->channels;
  int named = 0;
  // Scans bits from low to high and, for each set bit, finds the position carrying it; mask 0x3
  // with 2 channels gives front-left, front-right.
  for (int bit = 0; bit < 32 && named < f.channels; ++bit) {
    if ((f.channel_mask & (1u << bit)) == 0) continue;
    for (int p = 0; p < PA_CHANNEL_POSITION_MAX; ++p) {
      auto pos = static_cast<pa_channel_position_t>(p);
      if (PositionBit(pos) == (1u << bit)) map->map[named++] = pos;
    }
  }
  // The popcount test catches masks with more bits than channels, where the loop stopped early; a
  // bit with no position leaves named short. Either falls back to the default map for the channel
  // count.
  if (named != f.channels || std::popcount(f.channel_mask) != f.channels) {
    if (pa.pa_channel_map_init_auto(map, sample->channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
      return MakeAudioError("pa_channel_map_init_auto", PA_ERR_NOTSUPPORTED);
    }
  }
  return Ok();
}

PulseSession::PulseSession(const PulseLib* pa, pa_mainloop* loop, pa_context* ctx)
    : pa_(pa), loop_(loop), api_(pa->pa_mainloop_get_api(loop)), ctx_(ctx) {}

// The context is disconnected and released before the mainloop it runs on is freed.
PulseSession::~PulseSession() {
  pa_->pa_context_disconnect(ctx_);
  pa_->pa_context_unref(ctx_);
  pa_->pa_mainloop_free(loop_);
}

// PA_CONTEXT_NOAUTOSPAWN means no server is started when none runs. From the moment s exists, its
// destructor releases the context and mainloop on every failure.
Result<std::unique_ptr<PulseSession>> PulseSession::Connect(PulseClock::time_point deadline) {
  auto lib = LoadPulse();
  if (!lib) return lib.error();
  const PulseLib* pa = *lib;
  pa_mainloop* loop = pa->pa_mainloop_new();
  if (loop == nullptr) return MakeAudioError("pa_mainloop_new", PA_ERR_INTERNAL);
  pa_context* ctx = pa->pa_context_new(pa->pa_mainloop_get_api(loop), kClientName);
  if (ctx == nullptr) {
    pa->pa_mainloop_free(loop);
    return MakeAudioError("pa_context_new", PA_ERR_INTERNAL);
  }
  std::unique_ptr<PulseSession> s(new PulseSession(pa, loop, ctx));
  if (pa->pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return s->CallFailed("pa_context_connect");
  }
  Status st = s->RunUntil([&] { return s->Ready(); }, deadline, "pa_context_connect");
  if (!st.ok()) return st.error();
  return s;
}

bool PulseSession::Ready() const { return pa_->pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

// One prepare, poll and dispatch round, in which callbacks run; the wait is clamped to 0 through
// 0x7FFFFFFF microseconds.
bool PulseSession::Iterate(std::chrono::microseconds wait) {
  auto usec = std::clamp<int64_t>(wait.count(), 0, 0x7FFFFFFF);
  if (pa_->pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0) return false;
  if (pa_->pa_mainloop_poll(loop_) < 0) return false;
  return pa_->pa_mainloop_dispatch(loop_) >= 0;
}

// done() is checked first, so a condition already met returns without touching the loop; then a
// failed context and the deadline end the wait. Each iteration may block for all the time left,
// until an event wakes it.
Status PulseSession::RunUntil(const std::function<bool()>& done, PulseClock::time_point deadline,
                              std::string_view step) {
  for (;;) {
    if (done()) return Ok();
    pa_context_state_t state = pa_->pa_context_get_state(ctx_);
    if (!PA_CONTEXT_IS_GOOD(state)) return CallFailed(step);
    auto left = deadline - PulseClock::now();
    if (left <= PulseClock::duration::zero()) {
      return MakeAudioError(std::string(step), PA_ERR_TIMEOUT);
    }
    if (!Iterate(std::chrono::duration_cast<std::chrono::microseconds>(left))) {
      return MakeAudioError(std::string(step), PA_ERR_INTERNAL);
    }
  }
}

// A null operation reports the context's error. On failure the operation is cancelled, so its
// callback cannot later write to userdata that has gone; it is released in every case.
Status PulseSession::Await(pa_operation* op, PulseClock::time_point deadline,
                           std::string_view step) {
  if (op == nullptr) return CallFailed(step);
  Status st = RunUntil([&] { return pa_->pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                       deadline, step);
  if (!st.ok()) pa_->pa_operation_cancel(op);
  pa_->pa_operation_unref(op);
  return st;
}

// An errno of 0 becomes PA_ERR_UNKNOWN, so the error always carries a code.
Error PulseSession::CallFailed(std::string_view step) const {
  int code = pa_->pa_context_errno(ctx_);
  return MakeAudioError(std::string(step), code != 0 ? code : PA_ERR_UNKNOWN);
}

// On failure the half-made stream is released; on success the caller owns it and closes it with
// CloseStream. Connecting finishes asynchronously, and readiness arrives through the stream's
// state callback.
Result<pa_stream*> OpenRecordStream(PulseSession& s, const pa_sample_spec& sample,
                                    const pa_channel_map& map, const std::string& source,
                                    uint32_t monitor_input, const pa_buffer_attr& attr,
                                    pa_stream_flags_t flags) {
  const PulseLib& pa = s.pa();
  pa_stream* stream = pa.pa_stream_new(s.context(), kStreamName, &sample, &map);
  if (stream == nullptr) return s.CallFailed("pa_stream_new");
  // Restricts the record stream to the audio of one sink input.
  if (monitor_input != PA_INVALID_INDEX &&
      pa.pa_stream_set_monitor_stream(stream, monitor_input) < 0) {
    Error e = s.CallFailed("pa_stream_set_monitor_stream");
    pa.pa_stream_unref(stream);
    return e;
  }
  if (pa.pa_stream_connect_record(stream, source.c_str(), &attr, flags) < 0) {
    Error e = s.CallFailed("pa_stream_connect_record");
    pa.pa_stream_unref(stream);
    return e;
  }
  return stream;
}

// Callbacks are cleared first so none fires into freed owner state while the stream disconnects.
void CloseStream(const PulseLib& pa, pa_stream* stream) {
  if (stream == nullptr) return;
  pa.pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa.pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa.pa_stream_set_overflow_callback(stream, nullptr, nullptr);
  pa.pa_stream_disconnect(stream);
  pa.pa_stream_unref(stream);
}

Result<SoundServer> QueryServer(PulseSession& s, PulseClock::time_point deadline) {
  Listing<SoundServer> l;
  pa_operation* op = s.pa().pa_context_get_server_info(s.context(), OnServer, &l);
  if (Status st = RunListing(s, op, l, deadline, "pa_context_get_server_info"); !st.ok()) {
    return st.error();
  }
  // No record means OnServer got nullptr.
  if (l.items.empty()) return s.CallFailed("pa_context_get_server_info");
  return l.items.front();
}

Result<std::vector<PulseSink>> QuerySinks(PulseSession& s, PulseClock::time_point deadline) {
  Listing<PulseSink> l;
  pa_operation* op = s.pa().pa_context_get_sink_info_list(s.context(), OnSink, &l);
  if (Status st = RunListing(s, op, l, deadline, "pa_context_get_sink_info_list"); !st.ok()) {
    return st.error();
  }
  return std::move(l.items);
}

Result<PulseSink> QuerySink(PulseSession& s, const std::string& name,
                            PulseClock::time_point deadline) {
  Listing<PulseSink> l;
  pa_operation* op = s.pa().pa_context_get_sink_info_by_name(s.context(), name.c_str(), OnSink, &l);
  if (Status st = RunListing(s, op, l, deadline, "pa_context_get_sink_info_by_name"); !st.ok()) {
    return st.error();
  }
  // A listing that ended without a record and without error means no such sink.
  if (l.items.empty()) return MakeAudioError("pa_context_get_sink_info_by_name", PA_ERR_NOENTITY);
  return std::move(l.items.front());
}

Result<PulseSink> QuerySource(PulseSession& s, const std::string& name,
                              PulseClock::time_point deadline) {
  Listing<PulseSink> l;
  pa_operation* op =
      s.pa().pa_context_get_source_info_by_name(s.context(), name.c_str(), OnSource, &l);
  if (Status st = RunListing(s, op, l, deadline, "pa_context_get_source_info_by_name"); !st.ok()) {
    return st.error();
  }
  // Same rule as QuerySink: a clean end without a record means no such source.
  if (l.items.empty()) {
    return MakeAudioError("pa_context_get_source_info_by_name", PA_ERR_NOENTITY);
  }
  return std::move(l.items.front());
}

Result<std::vector<AudioSinkInput>> QuerySinkInputs(PulseSession& s,
                                                    PulseClock::time_point deadline) {
  InputListing l;
  l.pa = &s.pa();
  pa_operation* op = s.pa().pa_context_get_sink_input_info_list(s.context(), OnSinkInput, &l);
  if (Status st = RunListing(s, op, l, deadline, "pa_context_get_sink_input_info_list"); !st.ok()) {
    return st.error();
  }
  return std::move(l.items);
}

}  // namespace th::platform
